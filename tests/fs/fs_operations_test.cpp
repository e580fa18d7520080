// The read side of the mounted tree, called as the FUSE layer calls it:
// listings, attributes and the bytes of every kind of file.
#include "fs/fs_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/image_cache.h"
#include "fs/stat_cache.h"
#include "common/settings.h"
#include "support/address_space.h"
#include "support/clip_writer.h"
#include "support/operations_helper.h"
#include "writers/clip_wav.h"

using namespace corvex::test;

namespace {

// 2026-12-24 12:15:30 UTC: the clock block of every simple clip. Frame i is
// stamped 99 000 + 40 000 i microseconds after it.
constexpr time_t CLIP_START = 1798114530;
// A clip of these dimensions keeps the expected sizes small enough to follow by hand. At 16 by 8 a
// frame has 128 samples of two bytes, 256 bytes in all, and the tests take the samples to begin at
// byte 65536.
constexpr uint16_t W = 16, H = 8;
// 16 * 8 * 2 + 65536 = 65,792 bytes. Casting W first makes the product an off_t, the type that
// st_size is compared in.
constexpr off_t DNG_SIZE = off_t(W) * H * 2 + 65536;
// The sides are divided before they are multiplied: 4 * 2 + 1 = 9, then 9 * 10 + 637 = 727 bytes.
// The number of frames in the clip plays no part, so clips of 1, 12 and 30 frames are all held to
// this value. A larger picture needs a further term, which the test of very large frames spells
// out.
constexpr off_t GIF_SIZE = ((W / 4) * (H / 4) + 1) * 10 + 637;

// Fixture of the tests that read the mounted tree. A test puts clips, folders and files into the
// source directory with the helpers below and then asks for them by their mounted paths. The data
// directory of a clip is made by hand as a .KRD directory beside the .KRX file, so nothing here
// depends on the create or mkdir operations.
class ReadSide : public operations_test {
protected:
    // The base set-up runs first, since the helpers build on its source directory. The time zone
    // is pinned because expected times and display names are fixed values in UTC, and the host's
    // zone must not shift them. tzset makes the C library take up the changed variable.
    void SetUp() override {
        operations_test::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Writes a clip of the standard dimensions into a folder under the source directory, where an
    // empty rel_dir means the source directory itself. The result of mkdir is dropped because the
    // folder often exists already. One level is made at most, so the parent has to be there.
    // Calling it again with the same name replaces the container, which the tests of changing
    // clips rely on.
    simple_clip clip(const std::string& rel_dir, const std::string& name, int frames, bool audio = true,
                     const std::string& log = "debug log line\n") {
        simple_clip_options o;
        o.frames = frames;
        o.width = W;
        o.height = H;
        o.audio = audio;
        o.debug_text = log;
        std::string d = src() + rel_dir;
        mkdir(d.c_str(), 0755);
        return make_simple_clip(d, name, o);
    }
    // A failed ASSERT leaves this helper and not the test that called it, so the test would run on
    // without the directory. The streamed path tells which call it was.
    void make_dir(const std::string& rel) { ASSERT_EQ(mkdir(real(rel).c_str(), 0755), 0) << rel; }
    void make_file(const std::string& rel, const std::string& text) {
        write_file(real(rel), bytes(text.begin(), text.end()));
    }
};

// "." and ".." first, then the rest in the platform's order: sorted here.
std::vector<std::string> sorted_listing(const std::string& path) {
    std::vector<std::string> names = op_list(path);
    // The sort runs only when the two dot entries lead the list. A result such as "<error -2>", or
    // a listing with the dots elsewhere, stays as it came, so the comparison in the test fails on
    // it instead of having the disorder sorted away.
    if (names.size() >= 2 && names[0] == "." && names[1] == "..") std::sort(names.begin() + 2, names.end());
    return names;
}

using names = std::vector<std::string>;

// Compares without regard to case, so "A_000000.DNG" ends with ".dng". The length test must come
// first: with a string shorter than the tail the subtraction would wrap and the pointer would
// leave the string.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && strcasecmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

TEST_F(ReadSide, SourceTreeShowsFoldersAndClipsAtEveryDepthAndHidesEverythingElse) {
    // The tree goes four levels down and mixes clips, plain folders, a data directory and loose
    // files. One clip has a lower-case ending, so the match on .krx has to ignore case while the
    // name is still shown as it is on disk.
    clip("", "A.KRX", 1);
    clip("/sub", "B.KRX", 1);
    make_dir("/sub/deeper");
    clip("/sub/deeper", "c.krx", 1);
    make_dir("/sub/deeper/deepest");
    make_dir("/A.KRD");
    make_file("/notes.txt", "x");
    make_file("/sub/readme.md", "x");
    make_file("/sub/deeper/frame.dng", "x");

    struct Case { const char* path; names listing; };
    // -2 is -ENOENT. "/A.KRD" shows a difference to keep in mind: it is left out of the root's
    // listing and cannot be listed itself, yet its attributes can still be asked for further down.
    const Case cases[] = {
        {"/", {".", "..", "A.KRX", "sub"}},
        {"/sub", {".", "..", "B.KRX", "deeper"}},
        {"/sub/deeper", {".", "..", "c.krx", "deepest"}},
        {"/sub/deeper/deepest", {".", ".."}},
        {"/missing", {"<error -2>"}},
        {"/A.KRD", {"<error -2>"}},
        {"/notes.txt", {"<error -2>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sorted_listing(c.path), c.listing) << c.path;

    // Folders of the source tree: read-only directories with their real size and no times.
    for (const char* dir : {"/", "/sub", "/sub/deeper", "/sub/deeper/deepest", "/A.KRD"}) {
        struct stat st, want;
        ASSERT_EQ(op_stat(dir, &st), 0) << dir;
        ASSERT_EQ(stat(real(dir).c_str(), &want), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0555u) << dir;
        EXPECT_EQ(st.st_nlink, 3u) << dir;
        EXPECT_EQ(st.st_size, want.st_size) << dir;
        EXPECT_EQ(st.st_mtim.tv_sec, 0) << dir;
        EXPECT_EQ(st.st_ino, 0u) << dir;
    }
    struct stat st;
    // Two of these exist on disk but are neither folders nor clips. The names that begin with "._"
    // were never made: they look like companions of a real clip and a real folder, and must not be
    // answered with the attributes of either.
    for (const char* hidden : {"/notes.txt", "/sub/readme.md", "/missing", "/sub/._B.KRX", "/._sub"})
        EXPECT_EQ(op_stat(hidden, &st), -ENOENT) << hidden;
}

TEST_F(ReadSide, ClipDirectoryListsSoundLogFramesPreviewThenDataEntries) {
    clip("", "WITH.KRX", 3, true);
    clip("", "MUTE.KRX", 3, false);
    clip("/sub", "DEEP.KRX", 2, true);
    clip("", "NONE.KRX", 0, false);
    // A clip without frames still lists its log and its preview. Reading that preview is another
    // matter: it fails with an I/O error, as a later test shows.
    make_dir("/WITH.KRD");
    make_file("/WITH.KRD/notes.txt", "n");
    make_dir("/WITH.KRD/folder");
    make_dir("/WITH.KRD/old.KRD");  // data directories never show, not even inside one

    struct Case { const char* path; names listing; };
    const Case cases[] = {
        {"/WITH.KRX",
         {".", "..", "WITH.wav", "WITH.log", "WITH_000000.dng", "WITH_000001.dng", "WITH_000002.dng",
          "_PREVIEW.gif"}},
        {"/MUTE.KRX",
         {".", "..", "MUTE.log", "MUTE_000000.dng", "MUTE_000001.dng", "MUTE_000002.dng", "_PREVIEW.gif"}},
        {"/sub/DEEP.KRX", {".", "..", "DEEP.wav", "DEEP.log", "DEEP_000000.dng", "DEEP_000001.dng", "_PREVIEW.gif"}},
        {"/NONE.KRX", {".", "..", "NONE.log", "_PREVIEW.gif"}},
    };
    for (const Case& c : cases) {
        names got = op_list(c.path);
        names want = c.listing;
        if (std::string(c.path) == "/WITH.KRX") {
            // The data directory's entries follow, in the platform's order.
            ASSERT_EQ(got.size(), want.size() + 2);
            // The ASSERT on the size makes end() - 2 valid and also shows that old.KRD was left
            // out, because that directory would have been a third entry. Only the two stored
            // entries are sorted. The clip's own names keep the order they were listed in, as that
            // order is part of what is checked.
            std::sort(got.end() - 2, got.end());
            want.push_back("folder");
            want.push_back("notes.txt");
        }
        EXPECT_EQ(got, want) << c.path;
    }
}

TEST_F(ReadSide, ClipFilesSplitOverChunkFilesAreAllListed) {
    simple_clip_options o;
    o.frames = 5;
    o.width = W;
    o.height = H;
    o.chunk_files = 2;
    make_simple_clip(src(), "SPLIT.KRX", o);
    names got = op_list("/SPLIT.KRX");
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& n) { return n.ends_with(".dng"); }), 5);
    // Two dot entries, the sound and the log take places 0 to 3, so the five frames fill 4 to 8
    // and the last one is number 4. The numbering therefore runs on across the chunk files and
    // does not start again in each.
    EXPECT_EQ(got[8], "SPLIT_000004.dng");
}

TEST_F(ReadSide, NamingSchemeListsClipsByDisplayNameAndServesThemAfterListing) {
    clip("", "A001.KRX", 2);
    clip("/day", "B002.KRX", 1);
    // The scheme is switched before the first listing. From then on the clips go by names that no
    // file on disk has.
    corvex_settings.name_scheme.store(1);
    const std::string a = "A001_1_2026-12-24_0001_C0000", b = "B002_1_2026-12-24_0001_C0000";

    // The order of calls matters: the folder that holds a clip is listed before any path with the
    // clip's display name is used. What the test promises is service after such a listing, not for
    // a display name that was never listed.
    EXPECT_EQ(sorted_listing("/"), (names{".", "..", a, "day"}));
    EXPECT_EQ(sorted_listing("/day"), (names{".", "..", b}));
    EXPECT_EQ(op_list("/" + a),
              (names{".", "..", a + ".wav", a + ".log", a + "_000000.dng", a + "_000001.dng", "_PREVIEW.gif"}));
    struct stat st;
    ASSERT_EQ(op_stat("/day/" + b, &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0777u);
    ASSERT_EQ(op_stat("/" + a + "/" + a + "_000001.dng", &st), 0);
    EXPECT_EQ(st.st_size, DNG_SIZE);
    bytes log;
    ASSERT_EQ(op_read_all("/day/" + b + "/" + b + ".log", &log), 0);
    EXPECT_EQ(std::string(log.begin(), log.end()), "debug log line\n");
}

TEST_F(ReadSide, ProducedFilesHaveTheirSizesAndTheFramesTime) {
    simple_clip c = clip("", "A.KRX", 30, true, "first line\nsecond line\n");
    // Taken from the container, because the amount of sound depends on how the clip was written.
    // The check after it makes sure that there are samples behind the header, so that the size
    // compared below covers more than a bare header.
    const off_t wav = off_t(wav_file_size(c.path.c_str()));
    ASSERT_GT(wav, off_t(WAV_HEADER_SIZE));

    struct Case { const char* path; off_t size; time_t sec; long nsec; };
    // The order of the rows counts. Frame 26 is asked for first, and its stamp is 99,000 + 26 *
    // 40,000 = 1,139,000 microseconds after the start, that is one second and 139,000,000
    // nanoseconds. Frames 0 and 29 then answer with the same time. With frame 0 in the first row
    // the expected values of the frame rows would be different. The log is 11 + 12 = 23 bytes
    // long.
    const Case cases[] = {
        // The first frame file asked for fixes the record for all of the clip's frames.
        {"/A.KRX/A_000026.dng", DNG_SIZE, CLIP_START + 1, 139000000},
        {"/A.KRX/A_000000.dng", DNG_SIZE, CLIP_START + 1, 139000000},
        {"/A.KRX/anything.DNG", DNG_SIZE, CLIP_START + 1, 139000000},
        {"/A.KRX/A_000029.dng", DNG_SIZE, CLIP_START + 1, 139000000},
        // The others take frame 0's time whatever their name.
        {"/A.KRX/A.wav", wav, CLIP_START, 99000000},
        {"/A.KRX/other.WAV", wav, CLIP_START, 99000000},
        {"/A.KRX/_PREVIEW.gif", GIF_SIZE, CLIP_START, 99000000},
        {"/A.KRX/A.log", 23, CLIP_START, 99000000},
        {"/A.KRX/notes.Log", 23, CLIP_START, 99000000},
    };
    for (const Case& k : cases) {
        struct stat st;
        ASSERT_EQ(op_stat(k.path, &st), 0) << k.path;
        EXPECT_EQ(st.st_mode, S_IFREG | 0666u) << k.path;
        EXPECT_EQ(st.st_nlink, 1u) << k.path;
        EXPECT_EQ(st.st_size, k.size) << k.path;
        for (const timespec& t : {st.st_atim, st.st_mtim, st.st_ctim}) {
            EXPECT_EQ(t.tv_sec, k.sec) << k.path;
            EXPECT_EQ(t.tv_nsec, k.nsec) << k.path;
        }
        EXPECT_EQ(st.st_ino, 0u) << k.path;
        EXPECT_EQ(st.st_uid, 0u) << k.path;
    }
}

// Frames of 2 GiB or more are not served, and neither is the preview made
// from frame 0: getattr announces neither, while the log and sound stay.
TEST_F(ReadSide, FrameAndPreviewOfAFrameTooLargeToServeAreNotAnnounced) {
    struct Case {
        uint16_t width, height;
        bool served;
    };
    const Case cases[] = {
        {32767, 32767, true},   // the frame file 65,534 bytes below 2 GiB
        {32767, 32768, false},  // the frame file exactly 2 GiB
        {65535, 65535, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // All rounds use the same file name, so the attributes kept from the round before are
        // dropped before the clip is replaced.
        stat_cache_free_all();
        simple_clip sc = clip("", "Big.KRX", 2);
        bytes file = read_file(sc.path);
        // The dimensions are changed in place in the first file's second block, with the width at
        // byte 16 and the height at byte 18. No frame of that size is ever written: the frames
        // stay 16 by 8 and the file stays small, because sizes are asked for here and no picture
        // is read.
        uint64_t rawi = sc.file_block_offsets[0][1];
        poke_le16(file, rawi + 16, c.width);
        poke_le16(file, rawi + 18, c.height);
        write_file(sc.path, file);
        // The last three letters of the path are exchanged, so Big.KRX gives Big.IDX. An index
        // left from the round before would otherwise lie beside the patched clip. The result is
        // ignored since there may be no such file.
        std::remove((sc.path.substr(0, sc.path.size() - 3) + "IDX").c_str());
        struct stat st;
        const int expected = c.served ? 0 : -ENOENT;
        EXPECT_EQ(op_stat("/Big.KRX/Big_000000.dng", &st), expected);
        ASSERT_EQ(op_stat("/Big.KRX/_PREVIEW.gif", &st), expected);
        if (c.served) {
            // For 32767 by 32767 the quartered sides are 8191 each, so e is 67,092,482. The
            // division by 125 drops the remainder and gives 536,739, twice that is added, and the
            // size comes to 681,660,237 bytes. For the standard 16 by 8 clip e is 9, the added
            // term is 0 and the result is GIF_SIZE.
            const off_t e = off_t(c.width / 4) * (c.height / 4) + 1;
            EXPECT_EQ(st.st_size, (e + e / 125 * 2) * 10 + 637);
        }
        EXPECT_EQ(op_stat("/Big.KRX/Big.log", &st), 0);
        EXPECT_EQ(op_stat("/Big.KRX/Big.wav", &st), 0);
    }
}

TEST_F(ReadSide, ProducedNamesThatDoNotMapAreNotFound) {
    clip("", "A.KRX", 2);
    clip("", "B.KRX", 2);
    make_dir("/A.KRD");
    make_dir("/A.KRD/sub");
    make_file("/A.KRD/sub/deep.log", "x");
    struct stat st;
    // These run before anything about B.KRX has been asked, so B_000002.dng is refused here
    // without a cached record. The same name comes again after frame 0 has been looked up, because
    // the two situations must give one answer. "/A.KRX/sub/missing.log" shows that below a clip
    // directory the ending alone does not make a name the clip's log.
    for (const char* p : {"/A.KRX/._A_000000.dng", "/._A.KRX/A.log", "/A.KRX/sub/missing.log", "/loose.dng",
                          "/MISSING.KRX/M_000000.dng", "/B.KRX/B_000002.dng"})
        EXPECT_EQ(op_stat(p, &st), -ENOENT) << p;
    // Past the clip's end: not found, also once the clip's record is cached
    // (tools find the end of a numbered sequence by probing names).
    ASSERT_EQ(op_stat("/B.KRX/B_000000.dng", &st), 0);
    for (const char* p : {"/B.KRX/B_000002.dng", "/B.KRX/B_000064.dng", "/B.KRX/B_1048576.dng"})
        EXPECT_EQ(op_stat(p, &st), -ENOENT) << p;
    // The refusals just before must not spoil the record: the last frame that exists is still
    // found.
    EXPECT_EQ(op_stat("/B.KRX/B_000001.dng", &st), 0);
}

TEST_F(ReadSide, ClipDirectoryTakesTheContainersTimesUntilItHasADataDirectory) {
    simple_clip c = clip("", "A.KRX", 1);
    struct stat st, krx;
    ASSERT_EQ(stat(c.path.c_str(), &krx), 0);
    // This has to come before /A.KRD is made, as the directory's existence alone changes where the
    // attributes come from. Without it the size and the inode number are zero, and the times are
    // the container's cut to whole seconds.
    ASSERT_EQ(op_stat("/A.KRX", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0777u);
    EXPECT_EQ(st.st_nlink, 3u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_atim.tv_sec, krx.st_atim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_sec, krx.st_mtim.tv_sec);
    EXPECT_EQ(st.st_ctim.tv_sec, krx.st_ctim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_ino, 0u);

    make_dir("/A.KRD");
    make_dir("/A.KRD/sub");
    make_file("/A.KRD/sub/deep.txt", "twelve bytes");
    struct Case { const char* path; const char* backing; };
    const Case cases[] = {{"/A.KRX", "/A.KRD"}, {"/A.KRX/sub", "/A.KRD/sub"}, {"/A.KRX/sub/deep.txt", "/A.KRD/sub/deep.txt"}};
    // With the data directory in place the clip directory, a folder in it and a file in it all
    // answer with the attributes of what backs them, including inode and device. Two fields are
    // still not passed through: the nanoseconds of the modification time and the block count are
    // zero.
    for (const Case& k : cases) {
        struct stat want;
        ASSERT_EQ(stat(real(k.backing).c_str(), &want), 0);
        ASSERT_EQ(op_stat(k.path, &st), 0) << k.path;
        EXPECT_EQ(st.st_ino, want.st_ino) << k.path;
        EXPECT_EQ(st.st_dev, want.st_dev) << k.path;
        EXPECT_EQ(st.st_mode, want.st_mode) << k.path;
        EXPECT_EQ(st.st_nlink, want.st_nlink) << k.path;
        EXPECT_EQ(st.st_size, want.st_size) << k.path;
        EXPECT_EQ(st.st_mtim.tv_sec, want.st_mtim.tv_sec) << k.path;
        EXPECT_EQ(st.st_mtim.tv_nsec, 0) << k.path;
        EXPECT_EQ(st.st_blocks, 0) << k.path;
    }
}

// A name the data directory does not hold does not exist: the kernel looks a
// name up before it creates it, so anything else would make creating impossible.
TEST_F(ReadSide, UnknownNamesInAndBelowAClipDirectoryAreNotFound) {
    clip("", "A.KRX", 1);
    struct stat st;
    EXPECT_EQ(op_stat("/A.KRX/new.txt", &st), -ENOENT);  // no data directory yet
    make_dir("/A.KRD");
    make_dir("/A.KRD/sub");
    for (const char* p : {"/A.KRX/new.txt", "/A.KRX/new", "/A.KRX/sub/new.txt", "/A.KRX/nosub/new.txt", "/A.KRX/._x"})
        EXPECT_EQ(op_stat(p, &st), -ENOENT) << p;
}

TEST_F(ReadSide, DataSubdirectoriesListTheirOwnEntries) {
    clip("", "A.KRX", 1);
    make_dir("/A.KRD");
    make_dir("/A.KRD/sub");
    make_dir("/A.KRD/sub/deeper");
    make_file("/A.KRD/sub/one.txt", "1");
    make_file("/A.KRD/sub/deeper/two.txt", "2");
    // Directories ending in .KRD are left out at this depth as well, not just at the top of a data
    // directory.
    make_dir("/A.KRD/sub/hidden.KRD");
    EXPECT_EQ(sorted_listing("/A.KRX/sub"), (names{".", "..", "deeper", "one.txt"}));
    EXPECT_EQ(sorted_listing("/A.KRX/sub/deeper"), (names{".", "..", "two.txt"}));
    EXPECT_EQ(op_list("/A.KRX/nothing"), (names{"<error -2>"}));
    EXPECT_EQ(op_list("/A.KRX/sub/nothing"), (names{"<error -2>"}));
}

TEST_F(ReadSide, FrameFileReadsAsTheExpectedDngInAnyRange) {
    simple_clip c = clip("/sub", "A.KRX", 3);
    // The expected file is put together from the samples that were written and from the mounted
    // path of the clip, without going through the read operation.
    const bytes want = expected_dng(c.path, 1, "/sub/A.KRX", c.frames[1]);
    ASSERT_EQ(off_t(want.size()), DNG_SIZE);
    const std::string path = "/sub/A.KRX/A_000001.dng";

    bytes all;
    // Steps of 4096 bytes reach 65536 after exactly 16 reads, so no single read here covers both
    // the header area and the samples. The table below has ranges that do.
    ASSERT_EQ(op_read_all(path, &all, 4096), 0);
    EXPECT_EQ(all, want);

    struct Case { uint64_t offset, size, expected; };
    const uint64_t total = uint64_t(DNG_SIZE);
    // The fourth row asks for more than is left and gets 65,792 - 65,000 = 792 bytes. Offsets at
    // or past the end give 0 and no error. The last offset is 2 to the power of 40, whose low 32
    // bits are zero, so an offset cut to 32 bits would return 100 bytes from the start of the
    // file.
    const Case cases[] = {
        {0, 100, 100},
        {65536 - 10, 20, 20},        // the header area's end, then the first samples
        {65535, 2, 2},
        {65536, 256, 256},           // exactly the samples
        {65000, 128 * 1024, total - 65000},
        {total - 5, 100, 5},         // cut at the end
        {total, 100, 0},
        {total + 1000, 100, 0},
        {uint64_t(1) << 40, 100, 0},
    };
    for (const Case& k : cases) {
        bytes got;
        EXPECT_EQ(op_read_range(path, k.offset, k.size, &got), int(k.expected)) << k.offset;
        if (k.expected) {
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + ptrdiff_t(k.offset))) << k.offset;
        }
    }
}

TEST_F(ReadSide, PreviewSoundAndLogReadWhole) {
    simple_clip c = clip("", "A.KRX", 12, true, "line one\nline two\n");
    bytes gif, wav, log;
    ASSERT_EQ(op_read_all("/A.KRX/_PREVIEW.gif", &gif, 1000), 0);
    EXPECT_EQ(off_t(gif.size()), GIF_SIZE);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
    ASSERT_EQ(op_read_all("/A.KRX/A.wav", &wav, 1000), 0);
    EXPECT_EQ(wav.size(), wav_file_size(c.path.c_str()));
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The recorded sound must follow the header directly and unchanged. The second range is not
    // checked for length by std::equal, but the size was compared two lines earlier.
    EXPECT_TRUE(std::equal(c.audio.begin(), c.audio.end(), wav.begin() + WAV_HEADER_SIZE));
    ASSERT_EQ(op_read_all("/A.KRX/A.log", &log, 5), 0);
    EXPECT_EQ(std::string(log.begin(), log.end()), "line one\nline two\n");

    struct Case { const char* path; uint64_t offset, size; int expected; };
    // The log has 18 bytes, so ten bytes asked for at 16 give the last 2, and at 18 nothing is
    // left. The sizes of the sound and the preview give the same two cases: a read that is cut
    // short and one that starts at the end.
    const Case cases[] = {
        {"/A.KRX/A.log", 5, 3, 3},  {"/A.KRX/A.log", 16, 10, 2}, {"/A.KRX/A.log", 18, 10, 0},
        {"/A.KRX/_PREVIEW.gif", uint64_t(GIF_SIZE) - 7, 100, 7}, {"/A.KRX/_PREVIEW.gif", uint64_t(GIF_SIZE), 100, 0},
        {"/A.KRX/A.wav", wav.size() - 1, 100, 1}, {"/A.KRX/A.wav", wav.size(), 100, 0},
    };
    for (const Case& k : cases) {
        bytes got;
        EXPECT_EQ(op_read_range(k.path, k.offset, k.size, &got), k.expected) << k.path << " @" << k.offset;
    }
    bytes got;
    ASSERT_EQ(op_read_range("/A.KRX/A.log", 5, 3, &got), 3);
    EXPECT_EQ(std::string(got.begin(), got.end()), "one");
}

// The lines corvex_read printed (the frame-header reader has messages of its own).
std::string read_messages(const std::string& err) {
    // Takes the captured text apart line by line and keeps those that begin with "corvex_read:",
    // which is 12 characters long. The newline is kept with its line, so expected messages must
    // end in one. A last line without a newline is still looked at.
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 12, "corvex_read:") == 0) out += err.substr(at, end - at);
        at = end;
    }
    return out;
}

// A frame or preview that cannot be produced is an I/O error, never an empty
// read; a clip without debug text has an empty log.
TEST_F(ReadSide, UnproducibleFilesFailWithTheirMessage) {
    clip("", "A.KRX", 2);
    clip("", "EMPTY.KRX", 0, false, "");
    struct Case { const char* path; int result; const char* message; };
    const Case cases[] = {
        {"/A.KRX/A_000005.dng", -EIO, "corvex_read: DNG image_buffer->header is NULL\n"},
        {"/EMPTY.KRX/_PREVIEW.gif", -EIO, "corvex_read: GIF image_buffer->data is NULL\n"},
        {"/EMPTY.KRX/EMPTY.log", 0, ""},
    };
    for (const Case& k : cases) {
        testing::internal::CaptureStderr();
        bytes got;
        int r = op_read_range(k.path, 0, 4096, &got);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, k.result) << k.path;
        EXPECT_EQ(read_messages(err), k.message) << k.path;
    }
    // Reads of one unproducible frame try again each time, with the message each time.
    testing::internal::CaptureStderr();
    bytes got;
    op_read_range("/A.KRX/A_000005.dng", 0, 10, &got);
    // Byte 70,000 lies beyond the 65,792 bytes that a frame of this size would have. For a frame
    // that can be produced that read would return 0. Here the failure comes first, so the message
    // must appear a second time.
    op_read_range("/A.KRX/A_000005.dng", 70000, 10, &got);
    EXPECT_EQ(read_messages(testing::internal::GetCapturedStderr()),
              "corvex_read: DNG image_buffer->header is NULL\ncorvex_read: DNG image_buffer->header is NULL\n");
}

// The cache compares names exactly: one frame under two spellings is two images.
TEST_F(ReadSide, SameFrameUnderAnotherCaseIsProducedAgain) {
    simple_clip c = clip("", "A.KRX", 1);
    bytes lower, upper;
    ASSERT_EQ(op_read_all("/A.KRX/A_000000.dng", &lower), 0);
    ASSERT_EQ(op_read_all("/A.KRX/A_000000.DNG", &upper), 0);
    // The spelling of the name decides which cached image is used but must not find its way into
    // the bytes of the file.
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(image_buffer_names(), (names{"/A.KRX/A_000000.dng", "/A.KRX/A_000000.DNG"}));
}

// A copy of an entry's two counters, taken while the entry was pinned, so that a test can compare
// them after the pin is gone.
struct entry_state {
    uint32_t in_use, pins;
};

// Looks at the cached entry of a name without changing it.
entry_state state_of(const std::string& name) {
    // The name has to be cached already, since there is nothing here to fill a new entry. Getting
    // the entry pins it, and that pin is taken off the count: a stored value of 1 is reported as
    // 0. Both values are copied before the unpin, after which the entry must not be touched any
    // more.
    image_buffer* e = image_buffer_get(name.c_str(), nullptr);
    entry_state s{e->in_use.load(), e->pins.load() - 1};
    image_buffer_unpin(e);
    return s;
}

TEST_F(ReadSide, ReleaseMarksTheEntryIdleAndReadsLeaveNoPin) {
    clip("", "A.KRX", 1);
    const std::string dng = "/A.KRX/A_000000.dng", gif = "/A.KRX/_PREVIEW.gif";
    for (const std::string& name : {dng, gif}) {
        fuse_file_info one{}, two{};
        ASSERT_EQ(corvex_open(name.c_str(), &one), 0);
        ASSERT_EQ(corvex_open(name.c_str(), &two), 0);
        // Files that the clip produces have no descriptor behind them, and the handle says so with
        // -1.
        EXPECT_EQ(one.fh, uint64_t(-1));
        char buf[64];
        ASSERT_EQ(corvex_read(name.c_str(), buf, sizeof buf, 0, &one), int(sizeof buf));
        ASSERT_EQ(corvex_read(name.c_str(), buf, sizeof buf, 0, &two), int(sizeof buf));
        // Two handles are open and both have read, and still the value is 1: it is a mark and not
        // a count of users. The pins are back at 0 because a read holds its pin only while it
        // runs.
        EXPECT_EQ(state_of(name).in_use, 1u) << name;
        EXPECT_EQ(state_of(name).pins, 0u) << name;
        // One mark per entry: closing either handle makes it idle.
        EXPECT_EQ(corvex_release(name.c_str(), &one), 0);
        EXPECT_EQ(state_of(name).in_use, 0u) << name;
        EXPECT_EQ(corvex_release(name.c_str(), &two), 0);
        EXPECT_EQ(state_of(name).pins, 0u) << name;
    }
}

TEST_F(ReadSide, OpenAcceptsProducedNamesWithoutLookingAndDataFilesThroughADescriptor) {
    clip("", "A.KRX", 1);
    make_dir("/A.KRD");
    make_file("/A.KRD/notes.txt", "hello");
    struct Case { const char* path; int flags; int result; bool descriptor; };
    const Case cases[] = {
        {"/A.KRX/A_000042.dng", O_RDONLY, 0, false},  // past the end: opens all the same
        {"/A.KRX/x.wav", O_RDWR, 0, false},
        {"/A.KRX/x.gif", O_RDONLY, 0, false},
        {"/A.KRX/A.LOG", O_RDONLY, 0, false},
        {"/NOSUCH.KRX", O_RDONLY, 0, false},
        {"/A.KRX/notes.txt", O_RDONLY, 0, true},
        {"/A.KRX/missing.txt", O_RDONLY, -ENOENT, false},
        {"/A.KRX/notes.txt", O_RDONLY | O_DIRECTORY, -ENOTDIR, false},
        {"/loose.txt", O_RDONLY, -ENOENT, false},
    };
    // Opened descriptors are counted before and after the whole table, so one that is left open by
    // any row, failed opens included, shows up at the end.
    int before = open_descriptor_count();
    for (const Case& k : cases) {
        fuse_file_info fi{};
        // A value that is neither -1 nor likely to be a real descriptor. If a failed open left it
        // alone, the check below would take it for a descriptor, so the test shows that the handle
        // is set on failure too.
        fi.fh = 12345;
        fi.flags = k.flags;
        EXPECT_EQ(corvex_open(k.path, &fi), k.result) << k.path;
        EXPECT_EQ(fi.fh != uint64_t(-1), k.descriptor) << k.path;
        // Release is called after failed opens as well. It must answer 0 and leave -1 in the
        // handle, whether or not there was a descriptor to close.
        EXPECT_EQ(corvex_release(k.path, &fi), 0);
        EXPECT_EQ(fi.fh, uint64_t(-1));
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

// A user's file stays reachable whatever its ending: below a clip directory
// every name is the data directory's, and directly inside it a stored file
// wins over the ending, except under the names the clip lists for its own
// files. A name with an ending and no stored file is still the clip's file.
TEST_F(ReadSide, StoredFilesWithProducedEndingsStayReachable) {
    clip("", "A.KRX", 1, true, "the clip's log\n");
    make_dir("/A.KRD");
    make_dir("/A.KRD/sub");
    make_dir("/A.KRD/sub/deeper");
    const std::string log = "the clip's log\n";
    struct Case { const char* stored; const char* text; const char* path; bool users; };
    const Case cases[] = {
        {"/A.KRD/notes.log", "the user's notes\n", "/A.KRX/notes.log", true},
        {"/A.KRD/poster.gif", "GIF89a mine", "/A.KRX/poster.gif", true},
        {"/A.KRD/take.dng", "a still", "/A.KRX/take.dng", true},
        {"/A.KRD/b.WAV", "a sound", "/A.KRX/b.WAV", true},
        {"/A.KRD/sub/take2.log", "take two", "/A.KRX/sub/take2.log", true},
        {"/A.KRD/sub/x.gif", "gif", "/A.KRX/sub/x.gif", true},
        {"/A.KRD/sub/a.dng", "dng", "/A.KRX/sub/a.dng", true},
        {"/A.KRD/sub/b.wav", "wav", "/A.KRX/sub/b.wav", true},
        {"/A.KRD/sub/deeper/A.log", "deep", "/A.KRX/sub/deeper/A.log", true},
        {"/A.KRD/sub/_PREVIEW.gif", "not a preview", "/A.KRX/sub/_PREVIEW.gif", true},
        // The clip's own names are never a stored file's.
        {"/A.KRD/A.log", "hidden", "/A.KRX/A.log", false},
        {"/A.KRD/a.LOG", "hidden", "/A.KRX/a.LOG", false},
        {"/A.KRD/_PREVIEW.gif", "hidden", "/A.KRX/_PREVIEW.gif", false},
        {"/A.KRD/A_000000.dng", "hidden", "/A.KRX/A_000000.dng", false},
        {"/A.KRD/A_000000.DNG", "hidden", "/A.KRX/A_000000.DNG", false},
        {"/A.KRD/A.wav", "hidden", "/A.KRX/A.wav", false},
        {nullptr, nullptr, "/A.KRX/mine.log", false},
    };
    // All files are stored before the first path is looked at, so the names stand side by side in
    // the data directory when any one of them is resolved. The row without a stored file stands
    // for a name that has just the ending.
    for (const Case& k : cases)
        if (k.stored) make_file(k.stored, k.text);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        struct stat st;
        bytes got;
        // A user's file is recognised by the inode of its backing file and by its text, read in
        // steps of three bytes. For the clip's own names the stored text is "hidden", six bytes,
        // which fits none of the sizes expected below. A stored file that won by mistake would
        // therefore be noticed.
        if (k.users) {
            struct stat backing;
            ASSERT_EQ(stat(real(k.stored).c_str(), &backing), 0);
            ASSERT_EQ(op_stat(k.path, &st), 0);
            EXPECT_EQ(st.st_ino, backing.st_ino);
            EXPECT_EQ(st.st_mode, backing.st_mode);
            EXPECT_EQ(st.st_size, off_t(std::strlen(k.text)));
            ASSERT_EQ(op_read_all(k.path, &got, 3), 0);
            EXPECT_EQ(std::string(got.begin(), got.end()), k.text);
            continue;
        }
        ASSERT_EQ(op_stat(k.path, &st), 0);
        if (ends_with(k.path, ".log")) {
            EXPECT_EQ(st.st_mode, S_IFREG | 0666u);
            EXPECT_EQ(st.st_size, off_t(log.size()));
            ASSERT_EQ(op_read_all(k.path, &got), 0);
            EXPECT_EQ(std::string(got.begin(), got.end()), log);
        } else if (ends_with(k.path, ".gif")) {
            EXPECT_EQ(st.st_size, GIF_SIZE);
        } else if (ends_with(k.path, ".dng")) {
            EXPECT_EQ(st.st_size, DNG_SIZE);
        } else {
            EXPECT_EQ(st.st_size, off_t(wav_file_size(real("/A.KRX").c_str())));
        }
    }
    // Without a descriptor nothing of the data directory is read.
    fuse_file_info none{};
    none.fh = uint64_t(-1);
    char buf[8];
    // With -1 as the handle the path alone decides. Below a folder of the data directory that
    // means not found, even though b.wav is stored there. Directly in the clip directory the
    // ending .log leads to the clip's log, whose 15 bytes fill the buffer of 8, although notes.log
    // is a stored file too.
    EXPECT_EQ(corvex_read("/A.KRX/sub/b.wav", buf, sizeof buf, 0, &none), -ENOENT);
    EXPECT_EQ(corvex_read("/A.KRX/notes.log", buf, sizeof buf, 0, &none), int(sizeof buf));  // the clip's log
}

// Several worker threads read one descriptor at once (the kernel's read-ahead
// does): every read must return the bytes at its own offset.
TEST_F(ReadSide, ConcurrentReadsOfOneDataFileReturnTheirOwnBytes) {
    clip("", "A.KRX", 1);
    make_dir("/A.KRD");
    bytes content(1 << 20);
    // Fills a mebibyte with a scrambled pattern, so that 4096 bytes taken from a wrong offset do
    // not pass for the right ones, as they could in a file of equal or simply repeating bytes.
    for (size_t i = 0; i < content.size(); i++) content[i] = uint8_t(i * 2654435761u >> 13);
    write_file(real("/A.KRD/big.bin"), content);
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    ASSERT_EQ(corvex_open("/A.KRX/big.bin", &fi), 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads start. It is also the seed, so the offsets are the same in each run. The four
        // threads make 12,000 reads through one shared handle: a read that moved the descriptor's
        // file position and then used it could be disturbed by another thread in between.
        readers.emplace_back([&, t] {
            std::mt19937 rng{uint32_t(t)};
            char buf[4096];
            for (int i = 0; i < 3000; i++) {
                // Keeps the offset far enough from the end for a full buffer, so that any short
                // read counts as wrong.
                uint64_t off = rng() % (content.size() - sizeof buf);
                int n = corvex_read("/A.KRX/big.bin", buf, sizeof buf, off_t(off), &fi);
                if (n != int(sizeof buf) || std::memcmp(buf, content.data() + off, sizeof buf) != 0) wrong++;
            }
        });
    }
    // The threads use the handle and the content by reference, so they must have ended before the
    // count is read and the handle released.
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    corvex_release("/A.KRX/big.bin", &fi);
}

TEST_F(ReadSide, DataFileReadsLandAtOffsetsBeyondFourGiB) {
    clip("", "A.KRX", 1);
    make_dir("/A.KRD");
    // 5 GiB + 3. Cut to 32 bits this would be 1 GiB + 3, which lies in the hole before the data
    // and would read as zeros. The file is sparse, so it takes hardly any disk space.
    const off_t far = (off_t(5) << 30) + 3;
    int fd = open(real("/A.KRD/sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "far", 3, far), 3);
    close(fd);
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    ASSERT_EQ(corvex_open("/A.KRX/sparse.bin", &fi), 0);
    char buf[8] = {};
    EXPECT_EQ(corvex_read("/A.KRX/sparse.bin", buf, sizeof buf, far, &fi), 3);
    EXPECT_EQ(std::string(buf, 3), "far");
    // This read ends where the data begins, so its eight bytes come from the hole and must be
    // zeros. The one before it starts at the data and is cut to 3 bytes by the end of the file.
    EXPECT_EQ(corvex_read("/A.KRX/sparse.bin", buf, sizeof buf, far - 8, &fi), 8);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
    corvex_release("/A.KRX/sparse.bin", &fi);
}

}  // namespace

// ---- clips that change, folders that refuse the index, chunk files that fail ----------------------------------

namespace {

// Status-change times have the kernel clock's granularity: wait until a new
// write is surely stamped later than the last one.
void next_clock_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// Counts names with exactly ".dng" in lower case, the spelling that listings give the clip's
// frames. Error entries and the other kinds of file are not counted, so a failed listing gives 0.
int frame_names(const std::vector<std::string>& names) {
    return int(std::count_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.size() > 4 && n.substr(n.size() - 4) == ".dng"; }));
}

// Reads a real directory on disk and not the mounted tree, so it sees index and temporary files
// that a listing through the mount hides. The names are sorted because readdir promises no order.
// A directory that cannot be opened gives an empty list.
std::vector<std::string> list_names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST_F(ReadSide, ClipThatGrowsOrShrinksWhileServedIsSeenAfresh) {
    clip("", "G.KRX", 3);
    struct stat st;
    ASSERT_EQ(frame_names(op_list("/G.KRX")), 3);
    ASSERT_EQ(op_stat("/G.KRX/G_000000.dng", &st), 0);  // the clip's attributes are cached now
    EXPECT_EQ(op_stat("/G.KRX/G_000003.dng", &st), -ENOENT);
    ASSERT_EQ(op_stat("/G.KRX/G.wav", &st), 0);
    // The size of the sound for three frames, kept as the middle value: five frames must give more
    // than this and two frames less.
    const off_t short_wav = st.st_size;

    // Recorded further, or copied in again after a cut-off copy.
    next_clock_tick();
    simple_clip grown = clip("", "G.KRX", 5);
    const std::vector<std::string> names = op_list("/G.KRX");
    EXPECT_EQ(frame_names(names), 5);
    for (const std::string& n : names) {
        if (n.size() > 4 && n.substr(n.size() - 4) == ".dng") {
            EXPECT_EQ(op_stat("/G.KRX/" + n, &st), 0) << n;
        }
    }
    // Size and attributes could come from a new record while the picture came from an old index.
    // Comparing a frame that did not exist before the change, byte for byte, shows that the new
    // index is used for reading as well.
    bytes got;
    ASSERT_EQ(op_read_all("/G.KRX/G_000004.dng", &got), 0);
    EXPECT_EQ(got, expected_dng(real("/G.KRX"), 4, "/G.KRX", grown.frames[4]));
    bytes wav;
    ASSERT_EQ(op_stat("/G.KRX/G.wav", &st), 0);
    EXPECT_GT(st.st_size, short_wav);
    EXPECT_EQ(op_read_all("/G.KRX/G.wav", &wav), 0);
    EXPECT_EQ(off_t(wav.size()), st.st_size);

    // Replaced by a shorter clip: the names past its end are gone.
    next_clock_tick();
    clip("", "G.KRX", 2);
    EXPECT_EQ(frame_names(op_list("/G.KRX")), 2);
    EXPECT_EQ(op_stat("/G.KRX/G_000001.dng", &st), 0);
    EXPECT_EQ(op_stat("/G.KRX/G_000002.dng", &st), -ENOENT);
    ASSERT_EQ(op_stat("/G.KRX/G.wav", &st), 0);
    EXPECT_LT(st.st_size, short_wav);
    EXPECT_EQ(op_read_all("/G.KRX/G.wav", &wav), 0);
    EXPECT_EQ(off_t(wav.size()), st.st_size);
}

TEST_F(ReadSide, StaleIndexFileIsBuiltAgainAndSaved) {
    clip("", "S.KRX", 2);
    ASSERT_EQ(frame_names(op_list("/S.KRX")), 2);
    // The listing just made has written the index file. Its size for two frames is kept, so that
    // growth shows that the rebuilt index was saved and not just used in memory.
    const bytes two = read_file(real("/S.IDX"));
    next_clock_tick();
    clip("", "S.KRX", 4);  // the index file beside it still lists two frames
    EXPECT_EQ(frame_names(op_list("/S.KRX")), 4);
    EXPECT_GT(read_file(real("/S.IDX")).size(), two.size());
}

// A folder that refuses the index file (a read-only card; here a directory holds
// the index's name): the index is built once and kept while the clip stays as it is.
TEST_F(ReadSide, UnwritableFolderBuildsTheIndexOnceWhileTheClipStaysTheSame) {
    clip("", "R.KRX", 4);
    // A block the index builder reports each time it scans the main file.
    bytes main = read_file(real("/R.KRX"));
    // The message printed for this block is what the test counts: one occurrence means one scan of
    // the main file. The block goes in before the clip is first listed, so no index exists at that
    // point. With the directory R.IDX in the way, none can be saved afterwards.
    const bytes bad = encode_head(krx_fourcc("ABCD"), 8, 0);
    main.insert(main.end(), bad.begin(), bad.end());
    write_file(real("/R.KRX"), main);
    make_dir("/R.IDX");
    const std::string built = "make_index: Invalid header size: 8 bytes";

    // A single capture spans the listing, the attributes and contents of all four frames, the
    // sound, the log and the preview. Together they may build the index once. If a kept index were
    // dropped between two of these calls, the count would rise.
    testing::internal::CaptureStderr();
    struct stat st;
    EXPECT_EQ(frame_names(op_list("/R.KRX")), 4);
    for (int f = 0; f < 4; f++) {
        const std::string name = "/R.KRX/R_00000" + std::to_string(f) + ".dng";
        bytes got;
        EXPECT_EQ(op_stat(name, &st), 0);
        EXPECT_EQ(op_read_all(name, &got), 0);
        EXPECT_EQ(off_t(got.size()), DNG_SIZE);
    }
    bytes other;
    for (const char* name : {"/R.KRX/R.wav", "/R.KRX/R.log", "/R.KRX/_PREVIEW.gif"}) {
        EXPECT_EQ(op_read_all(name, &other), 0) << name;
        EXPECT_FALSE(other.empty()) << name;
    }
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr(), built), 1);

    next_clock_tick();
    write_file(real("/R.KRX"), main);  // the same bytes, written again: the files may differ now
    // A fresh capture starts the count at zero, so the 1 expected below means exactly one further
    // build after the file was rewritten, shared by the listing and the read.
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame_names(op_list("/R.KRX")), 4);
    EXPECT_EQ(op_read_all("/R.KRX/R_000003.dng", &other), 0);
    EXPECT_EQ(off_t(other.size()), DNG_SIZE);
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr(), built), 1);
}

TEST_F(ReadSide, ChunkFileFailingInTheMiddleOfTheSoundAnswersEio) {
    simple_clip_options o;
    o.frames = 4;
    o.chunk_files = 1;
    o.audio_bytes_per_block = 4096;
    make_simple_clip(src(), "E.KRX", o);
    bytes before;
    // Reading the whole sound first does two things: it keeps the right bytes for the comparison
    // below, and it makes the clip's sound open its chunk file, which the search for the
    // descriptor depends on.
    ASSERT_EQ(op_read_all("/E.KRX/E.wav", &before), 0);
    ASSERT_GT(before.size(), 1690u + 3 * 4096);
    // 1690 + 8192 + 100 = 9,982. The 1000 bytes read from there stay within the third block of
    // sound, which ends at 1690 + 12,288 = 13,978, so the failing read touches nothing of the main
    // file.
    const uint64_t in_chunk = 1690 + 2 * 4096 + 100;  // frames 2 and 3 and their sound lie in E.K00
    // The chunk file's descriptor, kept open with the clip's sound, now fails every
    // read, as a card that drops out does; its attributes do not change.
    const std::string chunk = real("/E.K00");
    int held = -1;
    // Looks through the process's own descriptors for one whose link names the chunk file.
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length.
    for (int fd = 0; fd < 1024 && held < 0; fd++) {
        char link[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, size_t(n)) == chunk) held = fd;
    }
    ASSERT_GE(held, 0) << "the chunk file is not kept open";
    int dir = open(src().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    // dup2 puts the directory under the same number and closes the chunk file that was there. The
    // holder of that number notices no change, but reading a directory fails with an error. The
    // spare descriptor can then be closed without affecting the one put in place.
    ASSERT_EQ(dup2(dir, held), held);
    close(dir);

    bytes got;
    EXPECT_EQ(op_read_range("/E.KRX/E.wav", 0, 1690 + 1024, &got), 1690 + 1024);  // header and main-file audio
    EXPECT_EQ(got, bytes(before.begin(), before.begin() + 1690 + 1024));
    // The answer must be an error. A short count would look like the end of the file to the
    // reader, and filling the gap would pass off made-up sound as recorded.
    EXPECT_EQ(op_read_range("/E.KRX/E.wav", in_chunk, 1000, &got), -EIO);
}

TEST_F(ReadSide, FolderNamedLikeAClipNeverGetsAnIndexBesideIt) {
    make_dir("/D.KRX");
    struct stat st;
    // The results of these calls are dropped on purpose. Whatever they answer for a folder, the
    // test asks what they leave on disk: neither an index nor a temporary file may appear beside
    // it.
    op_list("/");
    op_list("/D.KRX");
    op_stat("/D.KRX/D_000000.dng", &st);
    op_stat("/D.KRX/_PREVIEW.gif", &st);
    bytes got;
    op_read_all("/D.KRX/D.log", &got);
    op_read_all("/D.KRX/D_000000.dng", &got);
    op_read_all("/D.KRX/D.wav", &got);
    EXPECT_EQ(list_names(src()), (std::vector<std::string>{"D.KRX"}));
}

TEST_F(ReadSide, LeftoverTemporaryIndexFilesOfDeadWritersAreRemovedWhenTheIndexIsWritten) {
    clip("", "T.KRX", 2);
    // A process number that surely belongs to no running writer is needed. The child ends at once,
    // and waiting for it matters: until it has been waited for, the system still knows the number
    // and the process would seem to exist.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string d = std::to_string(dead);
    // The pattern is the index name, ".tmp.", a process number and a further number. Of the five
    // names the first two fit it with a dead process and must go. The others each fail in one
    // point: a living process, another clip's index, or no second number.
    for (const std::string& name : std::vector<std::string>{"/T.IDX.tmp." + d + ".0", "/T.IDX.tmp." + d + ".17", "/T.IDX.tmp.1.0",
                                    "/U.IDX.tmp." + d + ".0", "/T.IDX.tmp." + d})
        make_file(name, "half an index");
    EXPECT_EQ(frame_names(op_list("/T.KRX")), 2);
    // Those of a writer that still runs (pid 1), of another clip's index and
    // names of another pattern stay.
    std::vector<std::string> kept{"T.IDX", "T.IDX.tmp." + d, "T.IDX.tmp.1.0", "T.KRX", "U.IDX.tmp." + d + ".0"};
    // The place of the dead process's number in the order depends on its digits, so the expected
    // names are sorted at run time like the ones read from disk.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(list_names(src()), kept);
}

namespace {

// One frame of 16 x 8 in the given layout whose block claims 1 GiB: the file holds about a kilobyte.
std::vector<uint16_t> write_huge_claim_clip(const std::string& path, uint16_t video_class) {
    // The samples are handed back to the caller, which compares them with what is decoded. Class
    // 0x80 gets the samples packed to 14 bits and compressed with LZMA, any other value gets
    // lossless JPEG.
    const std::vector<uint16_t> frame = test_frame(W, H, 14, 3);
    clip_writer w(path);
    krxi_block k{};
    k.video_class = video_class;
    w.add_krxi(k);
    rawi_block r{};
    r.width = W;
    r.height = H;
    r.raw_info.bits_per_pixel = 14;
    w.add_rawi(r);
    const bytes payload = video_class == 0x80 ? lzma_payload(pack_bits(frame, 14)) : lj92_payload(frame, W, H, 14);
    bytes block = encode_vidf(vidf_block{}, payload);
    // Only the size field at byte 4 is overwritten, after the block has been encoded, so the
    // payload itself is whole. The value is 1 GiB.
    poke_le32(block, 4, 0x40000000);
    w.add(block);
    w.write();
    return frame;
}

}  // namespace

// Run in a fresh process with the address space capped far below the claim: the
// payload is read as far as the file holds it, so the frame decodes as recorded.
TEST_F(ReadSide, FrameBlockClaimingMoreThanItsFileHoldsAllocatesOnlyWhatIsThere) {
#ifdef CORVEX_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizers' allocators do not survive an address-space limit";
#endif
    // These lines run in both processes, because the child goes through the whole test again with
    // its own set-up. The samples needed for the comparison are therefore at hand in the child and
    // need not be passed to it.
    const std::vector<uint16_t> lzma = write_huge_claim_clip(real("/Z.KRX"), 0x80);
    const std::vector<uint16_t> lj92 = write_huge_claim_clip(real("/J.KRX"), 0x100);
    // The variable tells the two runs apart. The child caps itself at 64 MiB, a sixteenth of the
    // claimed size, so an allocation of the full claim cannot succeed. The limit ends with that
    // process and does not burden the tests that follow in the parent.
    if (std::getenv("CORVEX_HUGE_CLAIM_CHILD")) {
        cap_address_space(64u << 20);
        for (const auto& [name, frame] : {std::pair{"/Z.KRX/Z_000000.dng", &lzma}, {"/J.KRX/J_000000.dng", &lj92}}) {
            bytes got;
            ASSERT_EQ(op_read_all(name, &got), 0) << name;
            ASSERT_EQ(off_t(got.size()), DNG_SIZE) << name;
            // The samples follow the 65,536 bytes of the header area and are compared as raw
            // memory, two bytes each in the machine's own order.
            bytes samples(got.begin() + 65536, got.end());
            EXPECT_EQ(samples, bytes(reinterpret_cast<const uint8_t*>(frame->data()),
                                     reinterpret_cast<const uint8_t*>(frame->data() + frame->size())))
                << name;
        }
        // Without this return the child would start a child of its own, and so on without end.
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the parent's environment stays as it was and a later run of this
        // test in the same process still takes the parent's path.
        setenv("CORVEX_HUGE_CLAIM_CHILD", "1", 1);
        // Starts the same program again with just this test selected. The filter repeats the name
        // of the test and must be changed along with it: with a name that matches nothing, no test
        // runs, the program ends with 0 and the parent would count that as success.
        execl("/proc/self/exe", "fs_tests",
              "--gtest_filter=ReadSide.FrameBlockClaimingMoreThanItsFileHoldsAllocatesOnlyWhatIsThere",
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit ends the copy at once, so that it does not go on
        // running the remaining tests beside the parent, and 127 makes the check in the parent
        // fail.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed check in the child arrives here as an exit code other than zero, and a crash as an
    // end by signal. Both count as failure, and the raw status is printed to tell them apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
