// Files and folders users make inside a clip directory: stored in the clip's
// data directory beside the container, and every failure reported as such.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs_operations.h"
#include "support/clip_writer.h"
#include "support/operations_helper.h"

using namespace corvex::test;

namespace {

class DataDir : public operations_test {
protected:
    void SetUp() override {
        operations_test::SetUp();
        simple_clip_options o;
        o.frames = 2;
        make_simple_clip(src(), "A.KRX", o);
        mkdir(real("/sub").c_str(), 0755);
        make_simple_clip(src() + "/sub", "B.KRX", o);
    }

    // create + write + release; the create's result, or the write's when that fails.
    int create_with(const std::string& path, const std::string& text, off_t offset = 0) {
        fuse_file_info fi{};
        fi.flags = O_CREAT | O_WRONLY;
        int r = corvex_create(path.c_str(), 0644, &fi);
        if (r != 0) return r;
        int n = corvex_write(path.c_str(), text.data(), text.size(), offset, &fi);
        corvex_release(path.c_str(), &fi);
        return n < 0 ? n : 0;
    }
    // One step of a table: "create PATH" (writes "mine"), "mkdir PATH",
    // "rmdir PATH" or "rename FROM TO"; the operation's result.
    int run_step(const std::string& what) {
        std::string op = what.substr(0, what.find(' '));
        std::string rest = what.substr(op.size() + 1);
        if (op == "create") return create_with(rest, "mine");
        if (op == "mkdir") return corvex_mkdir(rest.c_str(), 0755);
        if (op == "rmdir") return corvex_rmdir(rest.c_str());
        std::string from = rest.substr(0, rest.find(' ')), to = rest.substr(rest.find(' ') + 1);
        return corvex_rename(from.c_str(), to.c_str());
    }
    std::string backing(const std::string& rel) const {
        bytes b = read_file(real(rel));
        return std::string(b.begin(), b.end());
    }
    bool is_dir(const std::string& rel) const {
        struct stat st;
        return stat(real(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    off_t size_of(const std::string& rel) const {
        struct stat st;
        return stat(real(rel).c_str(), &st) == 0 ? st.st_size : -1;
    }
};

TEST_F(DataDir, CreatingAFileMakesTheDataDirectoryAndShowsTheFileInTheClip) {
    ASSERT_FALSE(file_exists(real("/A.KRD")));
    ASSERT_EQ(create_with("/A.KRX/notes.txt", "hello"), 0);
    EXPECT_TRUE(is_dir("/A.KRD"));
    EXPECT_EQ(backing("/A.KRD/notes.txt"), "hello");
    std::vector<std::string> names = op_list("/A.KRX");
    EXPECT_EQ(names.back(), "notes.txt");
    struct stat st;
    ASSERT_EQ(op_stat("/A.KRX/notes.txt", &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    bytes got;
    ASSERT_EQ(op_read_all("/A.KRX/notes.txt", &got), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    // The clip directory now shows the data directory's own attributes.
    struct stat krd;
    ASSERT_EQ(stat(real("/A.KRD").c_str(), &krd), 0);
    ASSERT_EQ(op_stat("/A.KRX", &st), 0);
    EXPECT_EQ(st.st_ino, krd.st_ino);
}

TEST_F(DataDir, CreateAndWriteByPathKind) {
    struct Case { const char* path; int result; const char* stored; };
    const Case cases[] = {
        {"/A.KRX/x.dng", -ENOENT, nullptr},
        {"/A.KRX/X.DNG", -ENOENT, nullptr},
        {"/A.KRX/x.wav", -ENOENT, nullptr},
        {"/A.KRX/x.Wav", -ENOENT, nullptr},
        {"/A.KRX/x.gif", 0, "/A.KRD/x.gif"},
        {"/A.KRX/x.log", 0, "/A.KRD/x.log"},
        {"/sub/B.KRX/y.txt", 0, "/sub/B.KRD/y.txt"},
        {"/A.KRX/nodir/z.txt", -ENOENT, nullptr},  // only the data directory itself is made
        {"/loose.txt", -ENOENT, nullptr},
        {"/sub/loose.txt", -ENOENT, nullptr},
        {"/A.Krx/z.txt", -ENOENT, nullptr},  // the data directory's name needs an exact ending
    };
    for (const Case& k : cases) {
        EXPECT_EQ(create_with(k.path, "data"), k.result) << k.path;
        if (k.stored) {
            EXPECT_EQ(backing(k.stored), "data") << k.path;
        }
    }
    EXPECT_FALSE(file_exists(real("/loose.txt")));
    EXPECT_FALSE(file_exists(real("/sub/loose.txt")));
}

TEST_F(DataDir, WritesLandAtTheirOffsetAndFailAsTheDescriptorSays) {
    ASSERT_EQ(create_with("/A.KRX/f.bin", "abc"), 0);
    fuse_file_info fi{};
    fi.flags = O_WRONLY;
    ASSERT_EQ(corvex_open("/A.KRX/f.bin", &fi), 0);
    EXPECT_EQ(corvex_write("/A.KRX/f.bin", "XY", 2, 1, &fi), 2);
    // Past the end: the gap reads as zeros.
    EXPECT_EQ(corvex_write("/A.KRX/f.bin", "end", 3, 6, &fi), 3);
    const off_t far = (off_t(5) << 30) + 1;
    EXPECT_EQ(corvex_write("/A.KRX/f.bin", "!", 1, far, &fi), 1);
    corvex_release("/A.KRX/f.bin", &fi);
    char head[9] = {};
    int fd = open(real("/A.KRD/f.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, head, sizeof head, 0), 9);
    close(fd);
    EXPECT_EQ(std::string(head, 9), std::string("aXY\0\0\0end", 9));
    EXPECT_EQ(size_of("/A.KRD/f.bin"), far + 1);

    fuse_file_info ro{};
    ro.flags = O_RDONLY;
    ASSERT_EQ(corvex_open("/A.KRX/f.bin", &ro), 0);
    EXPECT_EQ(corvex_write("/A.KRX/f.bin", "z", 1, 0, &ro), -EBADF);
    corvex_release("/A.KRX/f.bin", &ro);
    fuse_file_info none{};
    none.fh = uint64_t(-1);
    EXPECT_EQ(corvex_write("/A.KRX/f.bin", "z", 1, 0, &none), -ENOENT);
    EXPECT_EQ(corvex_write("/A.KRX/A_000000.dng", "z", 1, 0, &none), -ENOENT);
}

TEST_F(DataDir, MkdirRmdirAndRenameReportWhatHappened) {
    ASSERT_EQ(corvex_mkdir("/A.KRX/folder", 0755), 0);
    EXPECT_TRUE(is_dir("/A.KRD/folder"));
    ASSERT_EQ(create_with("/A.KRX/folder/inner.txt", "in"), 0);
    ASSERT_EQ(create_with("/A.KRX/file.txt", "f"), 0);

    struct Case { const char* what; int result; };
    const Case cases[] = {
        {"mkdir /A.KRX/folder", -EEXIST},
        {"mkdir /A.KRX/a/b", -ENOENT},
        {"mkdir /sub/newdir", -ENOENT},
        {"mkdir /newdir", -ENOENT},
        {"mkdir /sub/B.KRX/fresh", 0},
        {"rmdir /A.KRX/folder", -ENOTEMPTY},
        {"rmdir /A.KRX/missing", -ENOENT},
        {"rmdir /A.KRX/file.txt", -ENOTDIR},
        {"rmdir /sub", -ENOENT},
        {"rename /A.KRX/A_000000.dng /A.KRX/moved.dng", -ENOENT},  // no such file in the data directory
        {"rename /A.KRX/file.txt /A.KRX/folder/file.txt", 0},
        {"rename /A.KRX/missing.txt /A.KRX/other.txt", -ENOENT},
        {"rename /A.KRX/folder/inner.txt /A.KRX/nodir/inner.txt", -ENOENT},
        {"rename /A.KRX/folder/inner.txt /loose.txt", -ENOENT},
        {"rename /loose.txt /A.KRX/x.txt", -ENOENT},
        {"rename /A.KRX/folder/inner.txt /sub/B.KRX/fresh/inner.txt", 0},
        {"rmdir /sub/B.KRX/fresh", -ENOTEMPTY},
    };
    for (const Case& k : cases) EXPECT_EQ(run_step(k.what), k.result) << k.what;
    EXPECT_TRUE(is_dir("/A.KRD/folder"));
    EXPECT_EQ(backing("/A.KRD/folder/file.txt"), "f");
    EXPECT_EQ(backing("/sub/B.KRD/fresh/inner.txt"), "in");
    EXPECT_FALSE(file_exists(real("/newdir")));
    EXPECT_FALSE(file_exists(real("/sub/newdir")));
}

// A clip's directory itself is no entry of a data directory: making it, where
// the clip exists or not, is refused and leaves no data directory behind (one
// for a clip that does not exist would show a directory no listing names).
TEST_F(DataDir, MakingAClipDirectoryIsRefusedAndLeavesNoDataDirectory) {
    struct Case { const char* what; int result; const char* no_data_dir; };
    const Case cases[] = {
        {"mkdir /New.KRX", -ENOENT, "/New.KRD"},
        {"mkdir /sub/New.KRX", -ENOENT, "/sub/New.KRD"},
        {"mkdir /sub/new.krx", -ENOENT, "/sub/new.KRD"},
        {"create /New.KRX", -ENOENT, "/New.KRD"},
        {"mkdir /A.KRX", -EEXIST, "/A.KRD"},
        {"mkdir /sub/B.KRX", -EEXIST, "/sub/B.KRD"},
        {"create /A.KRX", -EEXIST, "/A.KRD"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(run_step(k.what), k.result) << k.what;
        EXPECT_FALSE(file_exists(real(k.no_data_dir))) << k.what;
    }
    struct stat st;
    EXPECT_EQ(op_stat("/New.KRX", &st), -ENOENT);
    ASSERT_EQ(op_stat("/A.KRX", &st), 0);
    EXPECT_EQ(st.st_mode, mode_t(S_IFDIR | 0777));  // still the clip's own attributes
}

// Lets permission checks apply to the calling thread when it runs as root (the
// capability sets are per thread), so that an unwritable directory refuses.
class permission_checks_apply {
public:
    permission_checks_apply() {
        if (syscall(SYS_capget, &head_, saved_) != 0) return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &head_, reduced) == 0;
    }
    ~permission_checks_apply() {
        if (dropped_) syscall(SYS_capset, &head_, saved_);
    }

private:
    __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// The data directory cannot be made (here: the source directory is not
// writable): create and mkdir answer the error met, not "no such file".
TEST_F(DataDir, FailureToMakeTheDataDirectoryAnswersItsError) {
    ASSERT_EQ(chmod(src().c_str(), 0555), 0);
    {
        permission_checks_apply checked;
        for (const char* what : {"create /A.KRX/notes.txt", "mkdir /A.KRX/folder"})
            EXPECT_EQ(run_step(what), -EACCES) << what;
    }
    ASSERT_EQ(chmod(src().c_str(), 0755), 0);
    EXPECT_FALSE(file_exists(real("/A.KRD")));
    EXPECT_EQ(run_step("mkdir /A.KRX/folder"), 0);
}

// A clip directory stands for its container, which the mount never moves:
// moving only its data directory would report a move that did not happen and
// take the user's files to a name no listing shows.
TEST_F(DataDir, AClipDirectoryCannotBeMovedNorReplaced) {
    ASSERT_EQ(create_with("/A.KRX/notes.txt", "n"), 0);
    ASSERT_EQ(corvex_mkdir("/A.KRX/folder", 0755), 0);
    for (const char* what : {"rename /A.KRX /C.KRX", "rename /A.KRX /sub/B.KRX", "rename /A.KRX /sub/A.KRX",
                             "rename /A.KRX/folder /C.KRX", "rename /A.KRX/folder /sub/B.KRX"})
        EXPECT_EQ(run_step(what), -ENOENT) << what;
    EXPECT_EQ(backing("/A.KRD/notes.txt"), "n");
    EXPECT_TRUE(is_dir("/A.KRD/folder"));
    for (const char* none : {"/C.KRD", "/sub/B.KRD", "/sub/A.KRD"}) EXPECT_FALSE(file_exists(real(none))) << none;
}

TEST_F(DataDir, RmdirOfTheClipDirectoryRemovesAnEmptyDataDirectory) {
    ASSERT_EQ(corvex_mkdir("/A.KRX/folder", 0755), 0);
    EXPECT_EQ(corvex_rmdir("/A.KRX"), -ENOTEMPTY);
    EXPECT_EQ(corvex_rmdir("/A.KRX/folder"), 0);
    EXPECT_EQ(corvex_rmdir("/A.KRX"), 0);
    EXPECT_FALSE(file_exists(real("/A.KRD")));
    EXPECT_TRUE(file_exists(real("/A.KRX")));
    EXPECT_EQ(corvex_rmdir("/A.KRX"), -ENOENT);
}

// Overwriting a file with shorter content truncates it first; produced files
// keep their bytes but can still be opened for writing. A stored frame or
// sound, which no write may change, is not emptied either.
TEST_F(DataDir, TruncateShortensDataFilesAndLeavesProducedFilesAlone) {
    ASSERT_EQ(create_with("/A.KRX/long.txt", "0123456789"), 0);
    ASSERT_EQ(create_with("/A.KRX/notes.log", "user log"), 0);
    ASSERT_EQ(corvex_mkdir("/A.KRX/folder", 0755), 0);
    write_file(real("/A.KRD/A.log"), bytes(8, 'h'));  // under the clip's own log name
    write_file(real("/A.KRD/folder/still.dng"), bytes(8, 's'));
    write_file(real("/A.KRD/folder/take.WAV"), bytes(8, 'w'));
    struct Case { const char* path; off_t size; int result; const char* file; off_t after; };
    const Case cases[] = {
        {"/A.KRX/long.txt", 4, 0, "/A.KRD/long.txt", 4},
        {"/A.KRX/long.txt", 0, 0, "/A.KRD/long.txt", 0},
        {"/A.KRX/long.txt", 20, 0, "/A.KRD/long.txt", 20},
        {"/A.KRX/notes.log", 3, 0, "/A.KRD/notes.log", 3},
        {"/A.KRX/A.log", 0, 0, "/A.KRD/A.log", 8},
        {"/A.KRX/folder/still.dng", 0, -ENOENT, "/A.KRD/folder/still.dng", 8},
        {"/A.KRX/folder/take.WAV", 0, -ENOENT, "/A.KRD/folder/take.WAV", 8},
        {"/A.KRX/A_000000.dng", 0, 0, nullptr, 0},
        {"/A.KRX/A.wav", 0, 0, nullptr, 0},
        {"/A.KRX/_PREVIEW.gif", 0, 0, nullptr, 0},
        {"/A.KRX/missing.txt", 0, -ENOENT, nullptr, 0},
        {"/A.KRX/folder", 0, -EISDIR, nullptr, 0},
        {"/sub", 0, -ENOENT, nullptr, 0},
        {"/loose.txt", 0, -ENOENT, nullptr, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(corvex_truncate(k.path, k.size), k.result) << k.path << " to " << k.size;
        if (k.file) {
            EXPECT_EQ(size_of(k.file), k.after) << k.path;
        }
    }
    EXPECT_EQ(backing("/A.KRD/notes.log"), "use");
    EXPECT_FALSE(file_exists(real("/A.KRD/A_000000.dng")));
}

// The names a clip lists for its own files are never given to a stored file:
// it would be hidden behind the produced one for good. Any other name, with
// whatever ending, can be made, moved and read back.
TEST_F(DataDir, TheClipsOwnNamesCannotBeTakenByStoredFiles) {
    ASSERT_EQ(create_with("/A.KRX/draft.txt", "draft"), 0);
    ASSERT_EQ(corvex_mkdir("/A.KRX/folder", 0755), 0);
    struct Case { const char* what; int result; };
    const Case cases[] = {
        {"create /A.KRX/A.log", -ENOENT},
        {"create /A.KRX/a.LOG", -ENOENT},
        {"create /A.KRX/_PREVIEW.gif", -ENOENT},
        {"create /A.KRX/_preview.GIF", -ENOENT},
        {"mkdir /A.KRX/A.log", -ENOENT},
        {"mkdir /A.KRX/_PREVIEW.gif", -ENOENT},
        {"rename /A.KRX/draft.txt /A.KRX/_PREVIEW.gif", -ENOENT},
        {"rename /A.KRX/draft.txt /A.KRX/A.log", -ENOENT},
        {"rename /A.KRX/draft.txt /A.KRX/A.wav", -ENOENT},
        {"rename /A.KRX/draft.txt /A.KRX/A_000001.dng", -ENOENT},
        {"rename /A.KRX/draft.txt /A.KRX/A_1234567.dng", -ENOENT},
        {"rename /A.KRX/folder /A.KRX/A.log", -ENOENT},
        {"rename /A.KRX/A.log /A.KRX/old.log", -ENOENT},
        // Names that are not the clip's own.
        {"create /A.KRX/poster.gif", 0},
        {"create /A.KRX/notes.log", 0},
        {"create /A.KRX/B.log", 0},
        {"create /A.KRX/AB.log", 0},
        {"create /A.KRX/A_1.log", 0},
        {"create /A.KRX/folder/A.log", 0},
        {"create /A.KRX/folder/_PREVIEW.gif", 0},
        {"mkdir /A.KRX/takes.gif", 0},
        {"rename /A.KRX/draft.txt /A.KRX/final.gif", 0},
        {"rename /A.KRX/final.gif /A.KRX/folder/final.gif", 0},
    };
    for (const Case& k : cases) EXPECT_EQ(run_step(k.what), k.result) << k.what;
    for (const char* hidden : {"A.log", "a.LOG", "_PREVIEW.gif", "_preview.GIF", "A.wav", "A_000001.dng"})
        EXPECT_FALSE(file_exists(real(std::string("/A.KRD/") + hidden))) << hidden;
    EXPECT_EQ(backing("/A.KRD/folder/final.gif"), "draft");
    EXPECT_TRUE(is_dir("/A.KRD/takes.gif"));
    bytes got;
    for (const char* name : {"/A.KRX/poster.gif", "/A.KRX/notes.log", "/A.KRX/folder/A.log"}) {
        ASSERT_EQ(op_read_all(name, &got), 0) << name;
        EXPECT_EQ(std::string(got.begin(), got.end()), "mine") << name;
    }
    ASSERT_EQ(op_read_all("/A.KRX/folder/final.gif", &got), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), "draft");
    EXPECT_EQ(op_list("/A.KRX/takes.gif"), (std::vector<std::string>{".", ".."}));
}

TEST_F(DataDir, FsyncSyncsDataFilesAndAnswersForProducedOnes) {
    ASSERT_EQ(create_with("/A.KRX/f.txt", "x"), 0);
    fuse_file_info fi{};
    fi.flags = O_RDWR;
    ASSERT_EQ(corvex_open("/A.KRX/f.txt", &fi), 0);
    EXPECT_EQ(corvex_fsync("/A.KRX/f.txt", 0, &fi), 0);
    EXPECT_EQ(corvex_fsync("/A.KRX/f.txt", 1, &fi), 0);
    corvex_release("/A.KRX/f.txt", &fi);

    // A descriptor that is no longer open shows that fsync really reaches the file.
    int fd = open(real("/A.KRD/f.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    fuse_file_info stale{};
    stale.fh = uint64_t(fd);
    EXPECT_EQ(corvex_fsync("/A.KRX/f.txt", 0, &stale), -EBADF);

    fuse_file_info none{};
    none.fh = uint64_t(-1);
    struct Case { const char* path; int result; };
    const Case cases[] = {{"/A.KRX/A_000000.dng", -ENOENT}, {"/A.KRX/A.WAV", -ENOENT},
                          {"/A.KRX/A.log", 0}, {"/A.KRX/_PREVIEW.gif", 0}};
    for (const Case& k : cases) EXPECT_EQ(corvex_fsync(k.path, 0, &none), k.result) << k.path;
}

}  // namespace
