// The files users keep inside clip directories, through a real mount: a file
// whose name ends like a frame, sound, log or preview must stay reachable
// wherever it is stored, while the clip's own files keep their names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/mount_helper.h"
#include "support/run_command.h"

namespace {

using corvex::test::bytes;
using corvex::test::text_of;
using corvex_test::corvex_mount;
using corvex_test::mount_options;
using corvex_test::process_result;

process_result sh(const std::string& command) { return corvex_test::run_shell(command); }

std::string q(const std::string& s) { return corvex::test::shell_quote(s); }

// One clip, A.KRX, whose data directory already holds what a user saved there:
// files named like produced ones at the clip's level and in a folder.
// Run with the kernel's attribute caching off and with its defaults.
class UserFiles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        src_ = tmp_ / "src";
        mkdir(src_.c_str(), 0755);
        corvex::test::simple_clip_options o;
        o.frames = 2;
        o.debug_text = "the camera's log\n";
        clip_ = corvex::test::make_simple_clip(src_, "A.KRX", o);
        for (const char* d : {"/A.KRD", "/A.KRD/takes", "/A.KRD/takes/old"}) mkdir((src_ + d).c_str(), 0755);
        for (const auto& [rel, text] : stored()) put(rel, text);

        mount_options mo;
        mo.env = {{"TZ", "UTC"}};
        if (GetParam()) mo.extra_args = {"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"};
        mount_ = std::make_unique<corvex_mount>(src_, mo);
        ASSERT_TRUE(mount_->start()) << mount_->error();
    }

    void TearDown() override {
        if (mount_) {
            EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
        }
    }

    static std::vector<std::pair<std::string, std::string>> stored() {
        return {{"notes.log", "my notes\n"},         {"poster.gif", "GIF89a poster"},
                {"takes/take2.log", "take two\n"},   {"takes/x.gif", "GIF89a x"},
                {"takes/a.dng", "a graded still"},   {"takes/b.wav", "RIFF a sound"},
                {"takes/old/A.log", "an old log\n"}, {"takes/_PREVIEW.gif", "GIF89a not the clip's"}};
    }

    void put(const std::string& rel, const std::string& text) {
        corvex::test::write_file(src_ + "/A.KRD/" + rel, bytes(text.begin(), text.end()));
    }
    std::string backing(const std::string& rel) const {
        return text_of(corvex::test::read_file(src_ + "/A.KRD/" + rel));
    }
    std::string mnt(const std::string& rel) const { return mount_->path("A.KRX/" + rel); }

    corvex_test::temp_dir tmp_;
    std::string src_;
    corvex::test::simple_clip clip_;
    std::unique_ptr<corvex_mount> mount_;
};

TEST_P(UserFiles, StoredFilesReadBackWhereverTheyAreAndCopyWithTheClip) {
    for (const auto& [rel, text] : stored()) {
        SCOPED_TRACE(rel);
        process_result r = sh("cat " + q(mnt(rel)));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, text);
        EXPECT_EQ(sh("stat -c %s " + q(mnt(rel))).out, std::to_string(text.size()) + "\n");
    }
    process_result ls = sh("ls -A " + q(mnt("takes")));
    EXPECT_EQ(ls.out, "_PREVIEW.gif\na.dng\nb.wav\nold\ntake2.log\nx.gif\n");
    // The clip's own log is still the camera's.
    EXPECT_EQ(sh("cat " + q(mnt("A.log"))).out, clip_.debug_text);

    const std::string copy = tmp_ / "copy";
    process_result cp = sh("cp -r " + q(mount_->path("A.KRX")) + " " + q(copy));
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
    for (const auto& [rel, text] : stored()) EXPECT_EQ(text_of(corvex::test::read_file(copy + "/" + rel)), text) << rel;
}

TEST_P(UserFiles, StoredFilesCanBeOverwrittenAppendedAndMoved) {
    ASSERT_EQ(sh("printf 'more\\n' >> " + q(mnt("notes.log"))).exit_code, 0);
    EXPECT_EQ(backing("notes.log"), "my notes\nmore\n");
    ASSERT_EQ(sh("printf 'two' > " + q(mnt("takes/take2.log"))).exit_code, 0);
    EXPECT_EQ(backing("takes/take2.log"), "two");
    ASSERT_EQ(sh("printf 'new' > " + q(mnt("takes/new.log"))).exit_code, 0);
    EXPECT_EQ(sh("cat " + q(mnt("takes/new.log"))).out, "new");

    // Saved under a temporary name, then moved over a name with a produced
    // file's ending: what a picture editor does. The saved file is what reads.
    ASSERT_EQ(sh("printf 'GIF89a edited' > " + q(mnt("poster.tmp")) + " && mv " + q(mnt("poster.tmp")) + " " +
                 q(mnt("poster.gif")))
                  .exit_code,
              0);
    EXPECT_EQ(sh("cat " + q(mnt("poster.gif"))).out, "GIF89a edited");
    ASSERT_EQ(sh("printf 'cover' > " + q(mnt("cover.tmp")) + " && mv " + q(mnt("cover.tmp")) + " " +
                 q(mnt("cover.gif")))
                  .exit_code,
              0);
    EXPECT_EQ(sh("cat " + q(mnt("cover.gif"))).out, "cover");
    EXPECT_EQ(backing("cover.gif"), "cover");
    ASSERT_EQ(sh("mv " + q(mnt("notes.log")) + " " + q(mnt("takes/notes.log"))).exit_code, 0);
    EXPECT_EQ(sh("cat " + q(mnt("takes/notes.log"))).out, "my notes\nmore\n");
}

// Players and copy tools open files with O_DIRECT: a stored file is then read
// and written at whatever offsets and sizes the caller asks for, as without it.
TEST_P(UserFiles, DirectReadsAndWritesOfStoredFilesTakeAnyOffsetAndSize) {
    bytes data(200000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i * 2654435761u) >> 13);
    corvex::test::write_file(src_ + "/A.KRD/takes/take.bin", data);
    const std::string take = text_of(data);
    struct Read {
        uint64_t skip, count;
    };
    for (const Read& r : {Read{0, 200000}, Read{4096, 131072}, Read{1000, 70000}, Read{199990, 100}}) {
        SCOPED_TRACE("read at " + std::to_string(r.skip));
        process_result d = sh("dd status=none bs=65536 iflag=direct,skip_bytes,count_bytes skip=" +
                              std::to_string(r.skip) + " count=" + std::to_string(r.count) + " if=" +
                              q(mnt("takes/take.bin")));
        EXPECT_EQ(d.exit_code, 0) << d.err;
        EXPECT_TRUE(d.out == take.substr(r.skip, r.count)) << d.out.size() << " bytes";
    }

    // A new file written in whole blocks, then a few bytes at an odd offset.
    const std::string in = tmp_ / "in.bin";
    corvex::test::write_file(in, bytes(data.begin(), data.begin() + 131072));
    process_result w = sh("dd status=none bs=65536 oflag=direct if=" + q(in) + " of=" + q(mnt("direct.bin")));
    ASSERT_EQ(w.exit_code, 0) << w.err;
    w = sh("printf 'odd bytes' | dd status=none bs=9 oflag=direct,seek_bytes seek=1001 conv=notrunc of=" +
           q(mnt("direct.bin")));
    ASSERT_EQ(w.exit_code, 0) << w.err;
    std::string want = take.substr(0, 131072);
    want.replace(1001, 9, "odd bytes");
    EXPECT_TRUE(backing("direct.bin") == want);
}

// What the mount may not change fails as such and leaves every byte in place.
TEST_P(UserFiles, RefusedWritesAndMovesKeepTheFilesAsTheyWere) {
    struct Refused {
        std::string command, message;
    };
    const Refused refused[] = {
        // A stored frame or sound cannot be written, so an overwrite must not empty it first.
        {"printf y | dd status=none of=" + q(mnt("takes/b.wav")), "No such file or directory"},
        {"printf y | dd status=none of=" + q(mnt("takes/a.dng")), "No such file or directory"},
        {"printf y | dd status=none conv=notrunc of=" + q(mnt("takes/a.dng")), "No such file or directory"},
        // Nothing takes the clip's own names, and they do not move.
        {"printf d > " + q(mnt("draft.txt")) + " && mv " + q(mnt("draft.txt")) + " " + q(mnt("_PREVIEW.gif")),
         "No such file or directory"},
        {"mv " + q(mnt("takes/x.gif")) + " " + q(mnt("A.log")), "No such file or directory"},
        {"mv " + q(mnt("A.log")) + " " + q(mnt("takes/A.log")), "No such file or directory"},
        {"printf y | dd status=none conv=notrunc of=" + q(mnt("A.log")), "No such file or directory"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.command);
        process_result p = sh(r.command);
        EXPECT_NE(p.exit_code, 0);
        EXPECT_NE(p.err.find(r.message), std::string::npos) << p.err;
    }
    for (const auto& [rel, text] : stored()) EXPECT_EQ(backing(rel), text) << rel;
    EXPECT_EQ(backing("draft.txt"), "d");
    for (const char* name : {"_PREVIEW.gif", "A.log", "takes/A.log"})
        EXPECT_FALSE(corvex::test::file_exists(src_ + "/A.KRD/" + name)) << name;
    EXPECT_EQ(sh("cat " + q(mnt("A.log"))).out, clip_.debug_text);
    EXPECT_EQ(sh("head -c 6 " + q(mnt("_PREVIEW.gif"))).out, "GIF89a");
}

INSTANTIATE_TEST_SUITE_P(Caching, UserFiles, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
    return p.param ? std::string("NoAttributeCache") : std::string("KernelDefaults");
});

}  // namespace
