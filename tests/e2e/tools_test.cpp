// A mounted clip used the way a film maker's tools use it: ffmpeg turning the
// frame sequence and the sound into a video, libraw developing frames and
// writing its output beside them, exiftool tabulating a whole clip, and a copy
// of the clip taken while other readers scrub through its frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/mount_helper.h"
#include "support/operations_helper.h"
#include "support/run_command.h"

namespace {

using corvex::test::bytes;
using corvex::test::shell_quote;
using corvex::test::simple_clip;
using corvex::test::have_programs;
using corvex::test::split_lines;
using corvex_test::corvex_mount;
using corvex_test::mount_options;
using corvex_test::process_result;
using lines = std::vector<std::string>;

// More frames than the image-buffer cache holds, so readers of different
// frames make it evict.
constexpr int FRAMES = 24;
constexpr int W = 320, H = 180;

std::string q(const std::string& s) { return shell_quote(s); }

// The scrubbers need bash's process substitution and $RANDOM.
process_result sh(const std::string& command, int timeout_s = 30) {
    return corvex_test::run_shell("exec bash -c " + q(command), timeout_s);
}

std::string frame_name(int frame) { return corvex_test::frame_name("A001", frame); }

// One clip of 24 packed 14-bit frames with one frame's worth of sound after
// each, mounted with the kernel's attribute caching off.
class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        src_ = tmp_ / "src";
        mkdir(src_.c_str(), 0755);
        corvex::test::simple_clip_options o;
        o.frames = FRAMES;
        o.width = W;
        o.height = H;
        o.audio_bytes_per_block = 192000 / 25;  // 25 fps, 48 kHz stereo 16-bit
        clip_ = corvex::test::make_simple_clip(src_, "A001.KRX", o);

        mount_options mo;
        mo.env = {{"TZ", "UTC"}};
        mo.extra_args = {"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0"};
        mount_ = std::make_unique<corvex_mount>(src_, mo);
        ASSERT_TRUE(mount_->start()) << mount_->error();
    }

    void TearDown() override {
        if (!mount_) return;
        EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
    }

    std::string clip_dir() const { return mount_->path("A001.KRX"); }
    std::string mnt_frame(int frame) const { return clip_dir() + "/" + frame_name(frame); }

    // The DNG files the mount must show, written once to a directory of their own.
    std::string expected_dir() {
        const std::string dir = tmp_ / "expect";
        if (mkdir(dir.c_str(), 0755) == 0)
            for (int i = 0; i < FRAMES; i++)
                corvex::test::write_file(dir + "/" + frame_name(i),
                                         corvex::test::expected_dng(clip_.path, i, "/A001.KRX", clip_.frames[size_t(i)]));
        return dir;
    }

    corvex_test::temp_dir tmp_;
    std::string src_;
    simple_clip clip_;
    std::unique_ptr<corvex_mount> mount_;
};

// The frames' lines of ffmpeg's framemd5 of a DNG sequence, named by number
// as film makers give it; ffmpeg finds the sequence's end by probing names.
lines frame_hashes(const std::string& dir) {
    process_result r = sh("ffmpeg -nostdin -hide_banner -v error -i " + q(dir + "/A001_%06d.dng") +
                          " -f framemd5 -");
    lines out;
    for (const std::string& l : split_lines(r.out))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

TEST_F(Tools, FfmpegMakesAVideoOfTheFramesAndTheSound) {
    if (!have_programs({"ffmpeg", "ffprobe"})) GTEST_SKIP() << "ffmpeg or ffprobe missing";
    // ffmpeg decodes the mounted sequence, in order, exactly as the files the
    // writer should give.
    lines got = frame_hashes(clip_dir());
    ASSERT_EQ(got.size(), size_t(FRAMES));
    EXPECT_EQ(got, frame_hashes(expected_dir()));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), size_t(FRAMES)) << "frames repeat";

    const std::string video = tmp_ / "take.mkv";
    process_result mux = sh("ffmpeg -nostdin -hide_banner -v error -y -framerate 24 -pattern_type glob -i " +
                                q(clip_dir() + "/A001_*.dng") + " -i " + q(clip_dir() + "/A001.wav") +
                                " -c:v ffv1 -c:a pcm_s16le " + q(video),
                            60);
    ASSERT_EQ(mux.exit_code, 0) << mux.err;
    process_result probe = sh("ffprobe -hide_banner -v error -count_frames -show_entries "
                              "stream=codec_type,width,height,nb_read_frames,sample_rate,channels -of csv=p=0 " +
                              q(video));
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    // 24 frames at 24 fps, and the clip's 0.96 s of sound in 1024-sample packets.
    EXPECT_EQ(split_lines(probe.out), (lines{"video,320,180," + std::to_string(FRAMES), "audio,48000,2,45"}));
    process_result dur = sh("ffprobe -v error -show_entries stream=duration -of csv=p=0 " + q(clip_dir() + "/A001.wav"));
    EXPECT_EQ(dur.out, "0.960000\n") << dur.err;
}

TEST_F(Tools, LibrawDevelopsFramesAndKeepsItsOutputInTheClip) {
    if (!have_programs({"dcraw_emu", "unprocessed_raw", "identify"}))
        GTEST_SKIP() << "libraw-bin or imagemagick missing";
    // Both tools write beside their input: the files land in the clip's data
    // directory and show in the clip.
    process_result dev = sh("dcraw_emu -T " + q(mnt_frame(3)));
    ASSERT_EQ(dev.exit_code, 0) << dev.out << dev.err;
    process_result id = sh("identify -format '%m %wx%h %z\\n' " + q(mnt_frame(3) + ".tiff"));
    EXPECT_EQ(id.out, "TIFF 320x180 8\n") << id.err;
    EXPECT_TRUE(corvex::test::file_exists(src_ + "/A001.KRD/" + frame_name(3) + ".tiff"));

    process_result raw = sh("unprocessed_raw " + q(mnt_frame(17)));
    ASSERT_EQ(raw.exit_code, 0) << raw.out << raw.err;
    bytes pgm = corvex::test::read_file(clip_dir() + "/" + frame_name(17) + ".pgm");
    const std::string head = "P5\n320 180\n65535\n";
    ASSERT_EQ(pgm.size(), head.size() + size_t(W) * H * 2);
    EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + long(head.size())), head);
    // libraw reads the recorded samples unchanged (PGM is big-endian).
    const std::vector<uint16_t>& want = clip_.frames[17];
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); i++)
        if (uint16_t(pgm[head.size() + 2 * i] << 8 | pgm[head.size() + 2 * i + 1]) != want[i]) wrong++;
    EXPECT_EQ(wrong, 0u);

    // ImageMagick reads a frame as the TIFF it is (its DNG delegate is ufraw,
    // which Debian no longer ships).
    process_result tiff = sh("identify -format '%wx%h %z\\n' " + q("TIFF:" + mnt_frame(0)) + " 2>/dev/null");
    EXPECT_EQ(tiff.out, "320x180 16\n");
}

TEST_F(Tools, ExiftoolTabulatesAndValidatesTheWholeClip) {
    if (!have_programs({"exiftool"})) GTEST_SKIP() << "exiftool missing";
    process_result table = sh("exiftool -T -FileName -ImageSize -FrameRate " + q(clip_dir()), 60);
    ASSERT_EQ(table.exit_code, 0) << table.err;
    lines want{"A001.wav\t-\t-"};
    for (int i = 0; i < FRAMES; i++) want.push_back(frame_name(i) + "\t320x180\t25");
    want.push_back("_PREVIEW.gif\t80x45\t-");
    EXPECT_EQ(split_lines(table.out), want);
    EXPECT_EQ(table.err, "");

    process_result valid = sh("exiftool -q -validate -warning -error -a " + q(clip_dir()) + " | sort | uniq -c", 60);
    EXPECT_EQ(valid.out, "     26 Validate                        : OK\n") << valid.err;
}

TEST_F(Tools, ClipCopiedWhileOthersScrubItsFramesHoldsItsBytes) {
    if (!have_programs({"rsync"})) GTEST_SKIP() << "rsync missing";
    const std::string expect = expected_dir();
    // Four scrubbers read random 16 KiB pieces (the last one short) of random
    // frames and compare them with the expected files, while cp and rsync
    // copy the clip.
    const std::string scrub =
        "scrub() { RANDOM=$1; bad=0; for i in $(seq 120); do f=$(printf 'A001_%06d.dng' $((RANDOM % 24))); "
        "b=$((RANDOM % 12)); cmp -s <(dd if=" + q(clip_dir()) + "/$f bs=16k skip=$b count=1 status=none) "
        "<(dd if=" + q(expect) + "/$f bs=16k skip=$b count=1 status=none) || bad=$((bad+1)); done; "
        "echo $bad; }; ";
    const std::string cp_dest = tmp_ / "cp", rs_dest = tmp_ / "rsync";
    process_result run = sh(scrub + "(scrub 1 > s1) & (scrub 2 > s2) & (scrub 3 > s3) & (scrub 4 > s4) & "
                                "cp -r " + q(clip_dir()) + " " + q(cp_dest) + " & rsync -r " + q(clip_dir() + "/") +
                                " " + q(rs_dest) + " & wait; cat s1 s2 s3 s4",
                            90);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "0\n0\n0\n0\n") << "pieces that differed, per scrubber";
    for (const std::string& dest : {cp_dest, rs_dest}) {
        process_result same = sh("cmp -s " + q(dest + "/A001.log") + " " + q(clip_dir() + "/A001.log") + " && cmp -s " +
                                 q(dest + "/A001.wav") + " " + q(clip_dir() + "/A001.wav") + " && cmp -s " +
                                 q(dest + "/_PREVIEW.gif") + " " + q(clip_dir() + "/_PREVIEW.gif") +
                                 " && for i in $(seq -f %06g 0 23); do cmp " + q(dest) + "/A001_$i.dng " + q(expect) +
                                 "/A001_$i.dng || exit 1; done");
        EXPECT_EQ(same.exit_code, 0) << dest << ": " << same.out << same.err;
        process_result n = sh("ls " + q(dest) + " | wc -l");
        EXPECT_EQ(n.out, "27\n") << dest;
    }
}

}  // namespace
