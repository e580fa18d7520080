// A generated source tree mounted for real and used with ordinary tools: the
// listings, attributes and bytes of the produced files, independent readers of
// DNG, WAV and GIF, parallel readers, and the files users keep inside a clip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/guards.h"
#include "support/clip_writer.h"
#include "support/mount_helper.h"
#include "support/operations_helper.h"
#include "support/run_command.h"

namespace {

using corvex::test::bytes;
using corvex::test::text_of;
using corvex::test::simple_clip;
using corvex::test::simple_clip_options;
using corvex::test::payload_layout;
using corvex::test::have_programs;
using corvex::test::split_lines;
using corvex_test::corvex_mount;
using corvex_test::frame_name;
using corvex_test::mount_options;
using corvex_test::process_result;
using corvex::test::shell_quote;
using lines = std::vector<std::string>;

constexpr uint64_t HEADER = 65536;
constexpr int W = 64, H = 32;
constexpr uint64_t DNG_SIZE = uint64_t(W) * H * 2 + HEADER;

process_result sh(const std::string& command, int timeout_s = 30) {
    return corvex_test::run_shell(command, timeout_s);
}

std::string q(const std::string& s) { return shell_quote(s); }

// The recording start of every generated clip (24 Dec 2026 12:15:30, UTC) plus
// the frame's offset from the clock block, as "stat -c %y" prints it.
std::string frame_time(const simple_clip& c, int frame) {
    struct tm t {};
    t.tm_year = c.rtci.tm_year;
    t.tm_mon = c.rtci.tm_mon;
    t.tm_mday = c.rtci.tm_mday;
    t.tm_hour = c.rtci.tm_hour;
    t.tm_min = c.rtci.tm_min;
    t.tm_sec = c.rtci.tm_sec;
    uint64_t d = c.frame_timestamps[size_t(frame)] - c.rtci.head.timestamp;
    time_t s = timegm(&t) + time_t(d / 1000000);
    struct tm u {};
    gmtime_r(&s, &u);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &u);
    char ns[16];
    std::snprintf(ns, sizeof ns, ".%09llu", static_cast<unsigned long long>(d % 1000000 * 1000));
    return std::string(buf) + ns + " +0000";
}

uint64_t gif_size() {
    uint64_t e = uint64_t(W / 4) * (H / 4) + 1;
    return (e + (e / 125) * 2) * 10 + 637;
}

// 1690 header bytes plus the clip's length in audio bytes.
uint64_t wav_size(const simple_clip& c) {
    return 1690 + uint64_t(c.frames.size()) * c.wavi.bytes_per_second * c.krxi.fps_denominator / c.krxi.fps_numerator;
}

// The source tree every test mounts:
//   A001.KRX                three packed 14-bit frames with sound
//   nested/deeper/B002.KRX  two LZMA 12-bit frames, no sound
//   C003.KRX, .K00, .K01    ten lossless-JPEG frames over three files, with sound
//   notes.txt, nested/readme.txt  plain files (not shown)
class ClipTree : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        src_ = tmp_ / "src";
        for (const char* d : {"", "/nested", "/nested/deeper"}) mkdir((src_ + d).c_str(), 0755);
        mkdir((tmp_ / "expect").c_str(), 0755);
        corvex::test::write_file(src_ + "/notes.txt", bytes{'x'});
        corvex::test::write_file(src_ + "/nested/readme.txt", bytes{'y'});

        simple_clip_options o;
        o.width = W;
        o.height = H;
        o.frames = 3;
        o.debug_text = "camera started\nrecording\n";
        a_ = corvex::test::make_simple_clip(src_, "A001.KRX", o);
        o.frames = 2;
        o.bpp = 12;
        o.layout = payload_layout::lzma;
        o.audio = false;
        o.seed = 20;
        b_ = corvex::test::make_simple_clip(src_ + "/nested/deeper", "B002.KRX", o);
        o.frames = 10;
        o.bpp = 14;
        o.layout = payload_layout::lj92;
        o.audio = true;
        o.chunk_files = 2;
        o.seed = 40;
        c_ = corvex::test::make_simple_clip(src_, "C003.KRX", o);

        mount_options mo;
        mo.env = {{"TZ", "UTC"}};  // the frames' times are local times
        mo.extra_args = mount_args();
        mount_ = std::make_unique<corvex_mount>(src_, mo);
        ASSERT_TRUE(mount_->start()) << mount_->error();
    }

    void TearDown() override {
        if (!mount_) return;
        EXPECT_EQ(mount_->unmount(), 0) << mount_->end_report();
    }

    virtual std::vector<std::string> mount_args() const {
        return {"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"};
    }

    std::string mnt(const std::string& rel) const { return mount_->path(rel); }

    // The bytes frame `frame` of clip c (at virtual directory vdir) must have,
    // written to a file for cmp. Asks for the frame's record only now, after
    // the mount has listed the clip and written its index.
    std::string expected_frame(const simple_clip& c, const std::string& vdir, int frame) {
        std::string name = vdir + "_" + std::to_string(frame) + ".expected";
        std::replace(name.begin(), name.end(), '/', '_');
        std::string path = tmp_ / ("expect/" + name);
        if (!corvex::test::file_exists(path))
            corvex::test::write_file(path, corvex::test::expected_dng(c.path, frame, vdir, c.frames[size_t(frame)]));
        return path;
    }

    corvex_test::temp_dir tmp_;
    std::string src_;
    simple_clip a_, b_, c_;
    std::unique_ptr<corvex_mount> mount_;
};

TEST_F(ClipTree, ListingsShowFoldersClipsAndTheirFilesInOrder) {
    // Readdir order, unsorted: the sound, the log, the frames, the preview.
    process_result a = sh("ls -f " + q(mnt("A001.KRX")));
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(split_lines(a.out), (lines{".", "..", "A001.wav", "A001.log", "A001_000000.dng", "A001_000001.dng",
                                         "A001_000002.dng", "_PREVIEW.gif"}));
    process_result b = sh("ls -f " + q(mnt("nested/deeper/B002.KRX")));
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(split_lines(b.out),
              (lines{".", "..", "B002.log", "B002_000000.dng", "B002_000001.dng", "_PREVIEW.gif"}));
    process_result c = sh("ls -f " + q(mnt("C003.KRX")));
    ASSERT_EQ(c.exit_code, 0) << c.err;
    lines want{".", "..", "C003.wav", "C003.log"};
    for (int i = 0; i < 10; i++) want.push_back(frame_name("C003", i));
    want.push_back("_PREVIEW.gif");
    EXPECT_EQ(split_lines(c.out), want);

    process_result root = sh("ls -a " + q(mnt("")) + " " + q(mnt("nested")));
    ASSERT_EQ(root.exit_code, 0) << root.err;
    EXPECT_EQ(root.out, mnt("") + ":\n.\n..\nA001.KRX\nC003.KRX\nnested\n\n" + mnt("nested") + ":\n.\n..\ndeeper\n");

    // Every name of the tree answers getattr: ls -lR reaches the nested clip
    // and lists its files with their sizes.
    process_result all = sh("ls -lRn " + q(mnt("")));
    ASSERT_EQ(all.exit_code, 0) << all.err;
    const std::string& t = all.out;
    EXPECT_NE(t.find(mnt("nested/deeper/B002.KRX") + ":\n"), std::string::npos) << t;
    EXPECT_NE(t.find("drwxrwxrwx 3 0 0 0 "), std::string::npos) << t;
    EXPECT_NE(t.find("dr-xr-xr-x 3 0 0 "), std::string::npos) << t;
    for (const std::string& f : {frame_name("B002", 1), frame_name("C003", 9), frame_name("A001", 0)})
        EXPECT_NE(t.find("-rw-rw-rw- 1 0 0 " + std::to_string(DNG_SIZE) + " "), std::string::npos) << f;
    EXPECT_NE(t.find(" " + std::to_string(gif_size()) + " "), std::string::npos) << t;
    EXPECT_EQ(t.find("notes.txt"), std::string::npos);
    EXPECT_EQ(t.find("readme.txt"), std::string::npos);
    EXPECT_EQ(t.find(".KRD"), std::string::npos);
    EXPECT_EQ(mount_->stderr_text(), "");
}

TEST_F(ClipTree, StatGivesSizesModesAndTheFramesRecordingTimes) {
    // The first frame file asked for fixes size and times for all frame files
    // of its clip: ask for frame 5 (in the second chunk file) first.
    const std::string fmt = "stat -c '%n|%s|%f|%h|%y' ";
    process_result r = sh(fmt + q(mnt("C003.KRX/" + frame_name("C003", 5))) + " " +
                          q(mnt("C003.KRX/" + frame_name("C003", 0))));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string t5 = frame_time(c_, 5);
    EXPECT_EQ(split_lines(r.out),
              (lines{mnt("C003.KRX/" + frame_name("C003", 5)) + "|69632|81b6|1|" + t5,
                     mnt("C003.KRX/" + frame_name("C003", 0)) + "|69632|81b6|1|" + t5}));

    struct Case {
        std::string rel;
        std::string want;  // size|mode hex|links|time
    };
    struct stat container {};
    ASSERT_EQ(stat((src_ + "/A001.KRX").c_str(), &container), 0);
    char container_time[64];
    struct tm u {};
    gmtime_r(&container.st_mtime, &u);
    std::strftime(container_time, sizeof container_time, "%Y-%m-%d %H:%M:%S.000000000 +0000", &u);
    struct stat nested {};
    ASSERT_EQ(stat((src_ + "/nested").c_str(), &nested), 0);
    const Case cases[] = {
        {"A001.KRX/" + frame_name("A001", 2), "69632|81b6|1|" + frame_time(a_, 2)},
        {"A001.KRX/" + frame_name("A001", 0), "69632|81b6|1|" + frame_time(a_, 2)},
        {"A001.KRX/A001.wav", std::to_string(wav_size(a_)) + "|81b6|1|" + frame_time(a_, 0)},
        {"A001.KRX/A001.log", std::to_string(a_.debug_text.size()) + "|81b6|1|" + frame_time(a_, 0)},
        {"A001.KRX/_PREVIEW.gif", std::to_string(gif_size()) + "|81b6|1|" + frame_time(a_, 0)},
        {"nested/deeper/B002.KRX/" + frame_name("B002", 1), "69632|81b6|1|" + frame_time(b_, 1)},
        {"C003.KRX/C003.wav", std::to_string(wav_size(c_)) + "|81b6|1|" + frame_time(c_, 0)},
        {"A001.KRX", "0|41ff|3|" + std::string(container_time)},
        {"nested", std::to_string(nested.st_size) + "|416d|3|1970-01-01 00:00:00.000000000 +0000"},
        {"", "|416d|3|1970-01-01 00:00:00.000000000 +0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        process_result s = sh("stat -c '%s|%f|%h|%y' " + q(mnt(c.rel)));
        ASSERT_EQ(s.exit_code, 0) << s.err;
        if (c.rel.empty()) EXPECT_NE(s.out.find(c.want + "\n"), std::string::npos) << s.out;
        else EXPECT_EQ(s.out, c.want + "\n");
    }

    // Not there: plain source files, data directories, "._" names, a name in a
    // clip that nobody created.
    for (const char* rel : {"notes.txt", "nested/readme.txt", "A001.KRX/missing.txt", "A001.KRX/._x.dng",
                                   "B002.KRX"}) {
        process_result s = sh("stat " + q(mnt(rel)));
        EXPECT_NE(s.exit_code, 0) << rel;
        EXPECT_NE(s.err.find("No such file or directory"), std::string::npos) << rel << ": " << s.err;
    }
}

// A clip still being recorded (or copied in) while it is mounted: what the
// listing names, stat finds and read serves, with the new frames and sound.
TEST_F(ClipTree, ClipGrownWhileMountedListsAndServesItsNewFrames) {
    process_result r = sh("ls " + q(mnt("A001.KRX")) + " && stat -c %s " + q(mnt("A001.KRX/" + frame_name("A001", 0))));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6 + 1);  // wav, log, 3 frames, preview; one size
    // Status-change times have the kernel clock's granularity.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    simple_clip_options o;
    o.width = W;
    o.height = H;
    o.frames = 5;
    o.debug_text = "camera started\nrecording\n";
    simple_clip grown = corvex::test::make_simple_clip(src_, "A001.KRX", o);

    r = sh("ls " + q(mnt("A001.KRX")));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    lines want{"A001.log", "A001.wav"};
    for (int f = 0; f < 5; f++) want.push_back(frame_name("A001", f));
    want.push_back("_PREVIEW.gif");
    EXPECT_EQ(split_lines(r.out), want);
    r = sh("stat -c %s " + q(mnt("A001.KRX/" + frame_name("A001", 4))) + " " + q(mnt("A001.KRX/A001.wav")) +
           " && cmp " + q(mnt("A001.KRX/" + frame_name("A001", 4))) + " " + q(expected_frame(grown, "/A001.KRX", 4)) +
           " && wc -c < " + q(mnt("A001.KRX/A001.wav")));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(split_lines(r.out), (lines{std::to_string(DNG_SIZE), std::to_string(wav_size(grown)),
                                         std::to_string(wav_size(grown))}));
}

TEST_F(ClipTree, EveryFrameReadsBackAsItsDngBytes) {
    struct Clip {
        const simple_clip* clip;
        std::string vdir, base;
    };
    for (const Clip& k : {Clip{&a_, "/A001.KRX", "A001"}, Clip{&b_, "/nested/deeper/B002.KRX", "B002"},
                          Clip{&c_, "/C003.KRX", "C003"}}) {
        ASSERT_EQ(sh("ls " + q(mnt(k.vdir.substr(1)))).exit_code, 0);  // the index is written through the mount
        for (int i = 0; i < int(k.clip->frames.size()); i++) {
            SCOPED_TRACE(k.vdir + " frame " + std::to_string(i));
            std::string file = mnt(k.vdir.substr(1) + "/" + frame_name(k.base, i));
            process_result r = sh("cmp " + q(file) + " " + q(expected_frame(*k.clip, k.vdir, i)));
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
    }
    // The same frame under its name with the ending in capitals: a production
    // of its own, with the same bytes. Reading twice gives the same bytes.
    std::string expect0 = expected_frame(a_, "/A001.KRX", 0);
    EXPECT_EQ(sh("cmp " + q(mnt("A001.KRX/A001_000000.DNG")) + " " + q(expect0)).exit_code, 0);
    EXPECT_EQ(sh("cmp " + q(mnt("A001.KRX/A001_000000.dng")) + " " + q(expect0)).exit_code, 0);

    // A frame beyond the clip's end does not exist, also once the clip's
    // record is cached.
    process_result beyond = sh("cat " + q(mnt("A001.KRX/A001_000007.dng")) + " >/dev/null");
    EXPECT_NE(beyond.exit_code, 0);
    EXPECT_NE(beyond.err.find("No such file or directory"), std::string::npos) << beyond.err;
}

TEST_F(ClipTree, ByteRangesAcrossTheHeaderBoundary) {
    ASSERT_EQ(sh("ls " + q(mnt("C003.KRX"))).exit_code, 0);
    const std::string file = mnt("C003.KRX/" + frame_name("C003", 7));
    const bytes want = corvex::test::read_file(expected_frame(c_, "/C003.KRX", 7));
    ASSERT_EQ(want.size(), DNG_SIZE);
    struct Range {
        uint64_t offset, count;
    };
    const Range ranges[] = {{0, 16},          {HEADER - 10, 20}, {HEADER - 1, 2},      {HEADER, 100},
                            {1000, 70000},    {HEADER - 4096, 4096}, {DNG_SIZE - 10, 100}, {DNG_SIZE, 10},
                            {DNG_SIZE + 5000, 10}, {12345, HEADER}};
    // Through the page cache, and with O_DIRECT so that the program sees the
    // odd offsets and sizes themselves.
    for (const char* flags : {"skip_bytes,count_bytes", "skip_bytes,count_bytes,direct"}) {
        for (const Range& r : ranges) {
            SCOPED_TRACE(std::string(flags) + " at " + std::to_string(r.offset) + " for " + std::to_string(r.count));
            process_result d = sh("dd status=none bs=1000 iflag=" + std::string(flags) + " skip=" +
                                  std::to_string(r.offset) + " count=" + std::to_string(r.count) + " if=" + q(file));
            ASSERT_EQ(d.exit_code, 0) << d.err;
            uint64_t from = std::min<uint64_t>(r.offset, want.size());
            uint64_t n = std::min<uint64_t>(r.count, want.size() - from);
            EXPECT_EQ(d.out.size(), n);
            EXPECT_TRUE(d.out == std::string(want.begin() + long(from), want.begin() + long(from + n)));
        }
    }
}

TEST_F(ClipTree, CopiedClipDirectoryHoldsTheSameFiles) {
    const std::string dest = tmp_ / "copy";
    process_result cp = sh("cp -r " + q(mnt("C003.KRX")) + " " + q(dest));
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
    process_result names = sh("ls " + q(dest));
    lines want{"C003.log", "C003.wav"};
    for (int i = 0; i < 10; i++) want.push_back(frame_name("C003", i));
    want.push_back("_PREVIEW.gif");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(split_lines(names.out), want);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(sh("cmp " + q(dest + "/" + frame_name("C003", i)) + " " + q(expected_frame(c_, "/C003.KRX", i)))
                      .exit_code,
                  0)
            << i;
    EXPECT_EQ(text_of(corvex::test::read_file(dest + "/C003.log")), c_.debug_text);
    EXPECT_EQ(corvex::test::read_file(dest + "/C003.wav").size(), wav_size(c_));
    EXPECT_EQ(corvex::test::read_file(dest + "/_PREVIEW.gif").size(), gif_size());
    process_result diff = sh("diff -r " + q(mnt("C003.KRX")) + " " + q(dest));
    EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
}

TEST_F(ClipTree, ParallelReadersOfOneFrameAndOfDifferentFramesGetTheirBytes) {
    ASSERT_EQ(sh("ls " + q(mnt("C003.KRX"))).exit_code, 0);
    const std::string out = tmp_ / "par";
    mkdir(out.c_str(), 0755);
    // Eight readers of one frame that nobody has produced yet, then eight
    // readers of eight different frames, all started at once.
    std::string same, distinct;
    for (int i = 0; i < 8; i++) {
        same += "cat " + q(mnt("C003.KRX/" + frame_name("C003", 3))) + " > " + q(out + "/same" + std::to_string(i)) +
                " & ";
        distinct += "cat " + q(mnt("C003.KRX/" + frame_name("C003", i + 2))) + " > " +
                    q(out + "/frame" + std::to_string(i + 2)) + " & ";
    }
    // The shell's wait does not report the readers' status: what a reader
    // could not read shows on the shared standard error.
    for (const std::string* readers : {&same, &distinct}) {
        process_result r = sh(*readers + "wait");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(sh("cmp " + q(out + "/same" + std::to_string(i)) + " " + q(expected_frame(c_, "/C003.KRX", 3)))
                      .exit_code,
                  0)
            << "reader " << i;
        EXPECT_EQ(sh("cmp " + q(out + "/frame" + std::to_string(i + 2)) + " " +
                     q(expected_frame(c_, "/C003.KRX", i + 2)))
                      .exit_code,
                  0)
            << "frame " << i + 2;
    }

    // A user file read by four threads through one descriptor at random
    // offsets, bypassing the page cache: every piece must be where it belongs.
    mkdir((src_ + "/C003.KRD").c_str(), 0755);
    bytes data(3 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i * 2654435761u) >> 13);
    corvex::test::write_file(src_ + "/C003.KRD/take.bin", data);
    const std::string script =
        "import os, random, threading, sys\n"
        "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECT)\n"
        "ref = open(sys.argv[2], 'rb').read()\n"
        "bad = []\n"
        "def run(seed):\n"
        "    r = random.Random(seed)\n"
        "    import mmap\n"
        "    buf = mmap.mmap(-1, 1 << 20)\n"
        "    for _ in range(150):\n"
        "        off = r.randrange(0, len(ref) // 4096) * 4096\n"
        "        n = r.choice([4096, 65536, 131072, 1 << 20])\n"
        "        try:\n"
        "            got = os.preadv(fd, [memoryview(buf)[:n]], off)\n"
        "        except OSError as e:\n"
        "            bad.append((off, n, e.strerror))\n"
        "            continue\n"
        "        if buf[:got] != ref[off:off + got] or got != min(n, len(ref) - off): bad.append((off, n, got))\n"
        "ts = [threading.Thread(target=run, args=(s,)) for s in range(4)]\n"
        "[t.start() for t in ts]\n"
        "[t.join() for t in ts]\n"
        "print(len(bad), bad[:3])\n";
    process_result py = sh("python3 -c " + q(script) + " " + q(mnt("C003.KRX/take.bin")) + " " +
                           q(src_ + "/C003.KRD/take.bin"), 120);
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(py.out, "0 []\n");
    EXPECT_EQ(py.err, "");  // a reading thread that died would be missing from the count
    EXPECT_EQ(mount_->stderr_text(), "");
}

// A small PGM parser for dcraw's output: width, height and 16-bit samples.
bool parse_pgm16(const std::string& text, int* w, int* h, std::vector<uint16_t>* samples) {
    std::istringstream in(text);
    std::string magic;
    int maxval = 0;
    if (!(in >> magic >> *w >> *h >> maxval) || magic != "P5" || maxval <= 255) return false;
    size_t pos = size_t(in.tellg()) + 1;
    size_t n = size_t(*w) * size_t(*h);
    if (text.size() < pos + n * 2) return false;
    samples->resize(n);
    for (size_t i = 0; i < n; i++)
        (*samples)[i] = uint16_t((uint8_t(text[pos + 2 * i]) << 8) | uint8_t(text[pos + 2 * i + 1]));
    return true;
}

TEST_F(ClipTree, IndependentReadersAcceptTheMountedFiles) {
    if (!have_programs({"exiftool", "dcraw", "gifsicle", "python3"}))
        GTEST_SKIP() << "exiftool, dcraw, gifsicle or python3 missing";
    const std::string dng = mnt("nested/deeper/B002.KRX/" + frame_name("B002", 1));

    process_result valid = sh("exiftool -validate -warning -error -a " + q(dng));
    EXPECT_EQ(valid.out, "Validate                        : OK\n") << valid.err;
    process_result tags = sh("exiftool -s -n -Model -ImageWidth -ImageHeight -ReelName -ActiveArea " + q(dng));
    ASSERT_EQ(tags.exit_code, 0) << tags.err;
    std::map<std::string, std::string> tag;
    for (const std::string& l : split_lines(tags.out)) {
        size_t colon = l.find(" : ");
        if (colon != std::string::npos) tag[l.substr(0, l.find(' '))] = l.substr(colon + 3);
    }
    EXPECT_EQ(tag["Model"], "Canon EOS 5D Mark III");
    EXPECT_EQ(tag["ImageWidth"], std::to_string(W));
    EXPECT_EQ(tag["ImageHeight"], std::to_string(H));
    EXPECT_EQ(tag["ReelName"], "/nested/deeper/B002.KRX");

    // dcraw decodes the active area of the samples the clip recorded.
    process_result info = sh("dcraw -i -v " + q(dng));
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Camera: Canon EOS 5D Mark III"), std::string::npos) << info.out;
    process_result raw = sh("dcraw -D -4 -c " + q(dng));
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    int top = 0, left = 0, bottom = 0, right = 0;
    ASSERT_EQ(std::sscanf(tag["ActiveArea"].c_str(), "%d %d %d %d", &top, &left, &bottom, &right), 4)
        << tag["ActiveArea"];
    int pw = 0, ph = 0;
    std::vector<uint16_t> got;
    ASSERT_TRUE(parse_pgm16(raw.out, &pw, &ph, &got));
    ASSERT_EQ(pw, right - left);
    ASSERT_EQ(ph, bottom - top);
    std::vector<uint16_t> crop;
    for (int y = top; y < bottom; y++)
        for (int x = left; x < right; x++) crop.push_back(b_.frames[1][size_t(y) * W + size_t(x)]);
    EXPECT_TRUE(got == crop);

    // The sound: python's wave module reads the format and the recorded samples.
    process_result wav = sh(
        "python3 -c " +
        q("import sys, wave\nw = wave.open(sys.argv[1])\n"
          "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n"
          "sys.stdout.flush()\nsys.stdout.buffer.write(w.readframes(w.getnframes()))\n") +
        " " + q(mnt("A001.KRX/A001.wav")));
    ASSERT_EQ(wav.exit_code, 0) << wav.err;
    std::string first = wav.out.substr(0, wav.out.find('\n') + 1);
    const uint64_t audio_bytes = wav_size(a_) - 1690;
    EXPECT_EQ(first, "2 2 48000 " + std::to_string(audio_bytes / 4) + "\n");
    std::string samples = wav.out.substr(first.size());
    ASSERT_EQ(samples.size(), audio_bytes);
    EXPECT_TRUE(samples.compare(0, a_.audio.size(), text_of(a_.audio)) == 0);

    // The preview: ten looping frames of a quarter of the frame size.
    process_result gif = sh("gifsicle --info " + q(mnt("C003.KRX/_PREVIEW.gif")));
    ASSERT_EQ(gif.exit_code, 0) << gif.err;
    EXPECT_NE(gif.out.find("10 images"), std::string::npos) << gif.out;
    EXPECT_NE(gif.out.find("logical screen " + std::to_string(W / 4) + "x" + std::to_string(H / 4)),
              std::string::npos)
        << gif.out;
    EXPECT_NE(gif.out.find("loop forever"), std::string::npos) << gif.out;
    EXPECT_EQ(gif.err, "");
}

// Under the editing-software naming every clip directory and its files carry
// the dated display name; the frames are the same bytes.
class DisplayNames : public ClipTree {
protected:
    std::vector<std::string> mount_args() const override {
        return {"--resolve-naming", "-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"};
    }
};

TEST_F(DisplayNames, ClipsAreListedAndReadUnderTheirDatedNames) {
    const std::string a = "A001_1_2026-12-24_0001_C0000", b = "B002_1_2026-12-24_0001_C0000";
    // Names resolve once their folder has been listed.
    process_result root = sh("ls " + q(mnt("")) + " " + q(mnt("nested/deeper")));
    ASSERT_EQ(root.exit_code, 0) << root.err;
    EXPECT_EQ(root.out, mnt("") + ":\n" + a + "\nC003_1_2026-12-24_0001_C0000\nnested\n\n" + mnt("nested/deeper") +
                            ":\n" + b + "\n");
    process_result clip = sh("ls -f " + q(mnt(a)));
    ASSERT_EQ(clip.exit_code, 0) << clip.err;
    EXPECT_EQ(split_lines(clip.out), (lines{".", "..", a + ".wav", a + ".log", frame_name(a, 0), frame_name(a, 1),
                                            frame_name(a, 2), "_PREVIEW.gif"}));
    EXPECT_EQ(sh("cmp " + q(mnt(a + "/" + frame_name(a, 2))) + " " + q(expected_frame(a_, "/" + a, 2))).exit_code, 0);
    const std::string nested = "nested/deeper/" + b;
    EXPECT_EQ(sh("cmp " + q(mnt(nested + "/" + frame_name(b, 1))) + " " + q(expected_frame(b_, "/" + nested, 1)))
                  .exit_code,
              0);
    // A file created under the display name lands in the container's data directory.
    ASSERT_EQ(sh("printf 'note' > " + q(mnt(a + "/note.txt"))).exit_code, 0);
    EXPECT_EQ(text_of(corvex::test::read_file(src_ + "/A001.KRD/note.txt")), "note");
    EXPECT_EQ(sh("stat " + q(mnt("A001.KRX"))).exit_code, 0);  // the container's own name still maps
}

// The files users keep inside a clip directory, with the kernel's attribute
// caching off and with its defaults.
class DataDirectory : public ClipTree, public ::testing::WithParamInterface<std::vector<std::string>> {
protected:
    std::vector<std::string> mount_args() const override { return GetParam(); }
    std::string backing(const std::string& rel) const { return src_ + "/" + rel; }
    std::string backing_text(const std::string& rel) const {
        return text_of(corvex::test::read_file(backing(rel)));
    }
    std::string mounted_text(const std::string& rel) {
        process_result r = sh("cat " + q(mnt(rel)));
        EXPECT_EQ(r.exit_code, 0) << rel << ": " << r.err;
        return r.out;
    }
};

TEST_P(DataDirectory, CreateWriteOverwriteTruncateAndSync) {
    struct stat before {};
    ASSERT_EQ(corvex_test::stat_path(mnt("A001.KRX"), &before), 0);
    EXPECT_EQ(before.st_mode, S_IFDIR | 0777u);
    EXPECT_FALSE(corvex::test::file_exists(backing("A001.KRD")));

    // The first file created makes the data directory beside the container.
    ASSERT_EQ(sh("printf 'first version of the notes\\n' > " + q(mnt("A001.KRX/notes.txt"))).exit_code, 0);
    EXPECT_EQ(backing_text("A001.KRD/notes.txt"), "first version of the notes\n");
    EXPECT_EQ(mounted_text("A001.KRX/notes.txt"), "first version of the notes\n");
    struct stat after {}, krd {};
    ASSERT_EQ(corvex_test::stat_path(mnt("A001.KRX"), &after), 0);
    ASSERT_EQ(stat(backing("A001.KRD").c_str(), &krd), 0);
    EXPECT_EQ(after.st_mode, krd.st_mode);
    EXPECT_EQ(after.st_mtime, krd.st_mtime);
    process_result listing = sh("ls -f " + q(mnt("A001.KRX")));
    EXPECT_EQ(split_lines(listing.out).back(), "notes.txt");
    EXPECT_EQ(split_lines(listing.out)[split_lines(listing.out).size() - 2], "_PREVIEW.gif");

    // Shorter content over a longer file leaves no tail behind; appending,
    // shrinking with truncate and a write past the end behave as on disk.
    ASSERT_EQ(sh("printf 'short\\n' > " + q(mnt("A001.KRX/notes.txt"))).exit_code, 0);
    EXPECT_EQ(backing_text("A001.KRD/notes.txt"), "short\n");
    EXPECT_EQ(mounted_text("A001.KRX/notes.txt"), "short\n");
    ASSERT_EQ(sh("printf 'more\\n' >> " + q(mnt("A001.KRX/notes.txt"))).exit_code, 0);
    EXPECT_EQ(mounted_text("A001.KRX/notes.txt"), "short\nmore\n");
    ASSERT_EQ(sh("truncate -s 3 " + q(mnt("A001.KRX/notes.txt"))).exit_code, 0);
    EXPECT_EQ(mounted_text("A001.KRX/notes.txt"), "sho");
    ASSERT_EQ(sh("printf 'END' | dd status=none of=" + q(mnt("A001.KRX/notes.txt")) +
                 " bs=1 seek=10 conv=notrunc")
                  .exit_code,
              0);
    EXPECT_EQ(mounted_text("A001.KRX/notes.txt"), std::string("sho\0\0\0\0\0\0\0END", 13));
    process_result size = sh("stat -c %s " + q(mnt("A001.KRX/notes.txt")));
    EXPECT_EQ(size.out, "13\n");
    EXPECT_EQ(sh("sync " + q(mnt("A001.KRX/notes.txt"))).exit_code, 0);

    // A sparse file written beyond 4 GiB lands at its offset.
    const std::string far = std::to_string((uint64_t(4) << 30) + 3);
    ASSERT_EQ(sh("printf 'FAR' | dd status=none of=" + q(mnt("A001.KRX/big.bin")) +
                 " bs=3 oflag=seek_bytes conv=notrunc seek=" + far)
                  .exit_code,
              0);
    struct stat big {};
    ASSERT_EQ(stat(backing("A001.KRD/big.bin").c_str(), &big), 0);
    EXPECT_EQ(uint64_t(big.st_size), (uint64_t(4) << 30) + 6);
    process_result back = sh("dd status=none bs=3 iflag=skip_bytes count=1 if=" + q(mnt("A001.KRX/big.bin")) +
                             " skip=" + far);
    EXPECT_EQ(back.out, "FAR");

    // Any name with a produced file's ending is that file of the clip (a
    // frame, the sound, the log): it exists already, and writing to it fails
    // without storing anything, while reading it serves the clip's own bytes.
    for (const char* name : {"take.dng", "take.WAV", "mine.log", "A001.log"}) {
        SCOPED_TRACE(name);
        process_result r = sh("printf x | dd status=none of=" + q(mnt(std::string("A001.KRX/") + name)));
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
        EXPECT_FALSE(corvex::test::file_exists(backing(std::string("A001.KRD/") + name)));
    }
    EXPECT_EQ(mounted_text("A001.KRX/mine.log"), a_.debug_text);
    EXPECT_EQ(sh("cmp " + q(mnt("A001.KRX/take.dng")) + " " + q(expected_frame(a_, "/A001.KRX", 0))).exit_code, 0);
}

TEST_P(DataDirectory, FoldersRenamesAndRemovals) {
    const std::string clip = "nested/deeper/B002.KRX/";
    ASSERT_EQ(sh("mkdir " + q(mnt(clip + "grade")) + " && mkdir " + q(mnt(clip + "grade/v1"))).exit_code, 0);
    ASSERT_EQ(sh("printf 'lut' > " + q(mnt(clip + "grade/v1/look.cube"))).exit_code, 0);
    EXPECT_EQ(backing_text("nested/deeper/B002.KRD/grade/v1/look.cube"), "lut");
    // A folder of the data directory lists its own entries.
    process_result sub = sh("ls -a " + q(mnt(clip + "grade")) + " " + q(mnt(clip + "grade/v1")));
    ASSERT_EQ(sub.exit_code, 0) << sub.err;
    EXPECT_EQ(sub.out, mnt(clip + "grade") + ":\n.\n..\nv1\n\n" + mnt(clip + "grade/v1") + ":\n.\n..\nlook.cube\n");

    // Renames of files and folders within the clip.
    ASSERT_EQ(sh("mv " + q(mnt(clip + "grade/v1/look.cube")) + " " + q(mnt(clip + "grade/final.cube"))).exit_code,
              0);
    ASSERT_EQ(sh("mv " + q(mnt(clip + "grade")) + " " + q(mnt(clip + "colour"))).exit_code, 0);
    EXPECT_EQ(mounted_text(clip + "colour/final.cube"), "lut");
    EXPECT_FALSE(corvex::test::file_exists(backing("nested/deeper/B002.KRD/grade")));
    process_result ls = sh("ls " + q(mnt(clip + "colour")));
    EXPECT_EQ(ls.out, "final.cube\nv1\n");

    // Failures are reported, not swallowed.
    struct Refused {
        std::string command, message;
    };
    const Refused refused[] = {
        {"rmdir " + q(mnt(clip + "colour")), "Directory not empty"},
        {"rm " + q(mnt(clip + "colour/final.cube")), "Function not implemented"},
        {"mv " + q(mnt(clip + "B002_000000.dng")) + " " + q(mnt(clip + "first.dng")), "No such file or directory"},
        {"mv " + q(mnt(clip + "colour/final.cube")) + " " + q(mnt("A001.KRX/final.cube")),
         "No such file or directory"},
        {"mkdir " + q(mnt("nested/new")), "No such file or directory"},
        {"rmdir " + q(mnt(clip + "missing")), "No such file or directory"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.command);
        process_result p = sh(r.command);
        EXPECT_NE(p.exit_code, 0);
        EXPECT_NE(p.err.find(r.message), std::string::npos) << p.err;
    }
    EXPECT_EQ(backing_text("nested/deeper/B002.KRD/colour/final.cube"), "lut");
    EXPECT_FALSE(corvex::test::file_exists(backing("nested/new")));
    EXPECT_EQ(sh("cmp " + q(mnt(clip + "B002_000000.dng")) + " " + q(expected_frame(b_, "/nested/deeper/B002.KRX", 0)))
                  .exit_code,
              0);

    // Into another clip once it has a data directory; empty folders go.
    ASSERT_EQ(sh("mkdir " + q(mnt("A001.KRX/inbox"))).exit_code, 0);
    ASSERT_EQ(sh("mv " + q(mnt(clip + "colour/final.cube")) + " " + q(mnt("A001.KRX/inbox/final.cube"))).exit_code,
              0);
    EXPECT_EQ(backing_text("A001.KRD/inbox/final.cube"), "lut");
    ASSERT_EQ(sh("rmdir " + q(mnt(clip + "colour/v1")) + " && rmdir " + q(mnt(clip + "colour"))).exit_code, 0);
    EXPECT_FALSE(corvex::test::file_exists(backing("nested/deeper/B002.KRD/colour")));
    process_result rest = sh("ls -f " + q(mnt(clip)));
    EXPECT_EQ(split_lines(rest.out).back(), "_PREVIEW.gif");
}

INSTANTIATE_TEST_SUITE_P(
    Caching, DataDirectory,
    ::testing::Values(std::vector<std::string>{"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"},
                      std::vector<std::string>{}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& p) {
        return p.param.empty() ? std::string("KernelDefaults") : std::string("NoAttributeCache");
    });

// A processor fault inside a frame's production fails that one read; the
// guard lets go of the entry, so the next read of the same frame completes.
TEST(ClipTreeFault, FaultInAProductionFailsOneReadAndTheFrameReadsAfterwards) {
    SKIP_WITHOUT_FUSE();
    if (!corvex_guards_catch_faults()) GTEST_SKIP() << "faults are left to the sanitizer in this build";
    corvex_test::temp_dir tmp;
    const std::string src = tmp / "src";
    mkdir(src.c_str(), 0755);
    simple_clip_options o;
    o.width = W;
    o.height = H;
    simple_clip a = corvex::test::make_simple_clip(src, "A001.KRX", o);
    mount_options mo;
    mo.env = {{"CORVEX_TEST_FAULT", "process_frame"}};
    mo.extra_args = {"-o", "attr_timeout=0,entry_timeout=0"};
    corvex_mount m(src, mo);
    ASSERT_TRUE(m.start()) << m.error();
    const std::string frame = m.path("A001.KRX/A001_000001.dng");
    // O_DIRECT: through the page cache the kernel would retry the failed read.
    // The read reaches the samples: a read of the header area alone produces nothing.
    process_result first = sh("dd status=none iflag=direct bs=128K count=1 of=/dev/null if=" + q(frame), 20);
    EXPECT_NE(first.exit_code, 0);
    EXPECT_NE(first.err.find("No such file or directory"), std::string::npos) << first.err;
    std::string err = m.stderr_text();
    EXPECT_TRUE(err.rfind("corvex_wrap_read(1512): caught exception 0xC0000005 at address 0x", 0) == 0) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    const std::string expect = tmp / "expect.dng";
    corvex::test::write_file(expect, corvex::test::expected_dng(a.path, 1, "/A001.KRX", a.frames[1]));
    process_result again = sh("cmp " + q(frame) + " " + q(expect), 20);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(sh("cat " + q(m.path("A001.KRX/A001_000000.dng")) + " | wc -c", 20).out,
              std::to_string(DNG_SIZE) + "\n");
    EXPECT_EQ(m.unmount(), 0);
}

}  // namespace
