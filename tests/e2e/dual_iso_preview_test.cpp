// The quick dual-ISO reconstruction through a real mount: dual-ISO frames come
// out on four times the scale with their levels raised in the DNG, as dcraw
// and exiftool read them; an ordinary frame is served as recorded, with the
// preview's one line on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "processing/corrections.h"
#include "processing/focus_pixels.h"
#include "support/dual_iso_frame.h"
#include "support/mount_helper.h"
#include "support/operations_helper.h"
#include "support/raw_readers.h"
#include "support/run_command.h"

namespace {

using corvex::test::bytes;
using corvex::test::shell_quote;
using corvex_test::corvex_mount;
using corvex_test::frame_name;
using corvex_test::mount_options;
using corvex_test::temp_dir;

constexpr const char* kNotDetected = "Could not detect dual ISO interlaced lines\n";

size_t count_of(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
}

std::vector<uint16_t> samples_of(const bytes& dng) {
    std::vector<uint16_t> s((dng.size() - 65536) / 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = uint16_t(dng[65536 + 2 * i] | dng[65536 + 2 * i + 1] << 8);
    return s;
}

TEST(DualIsoPreviewMount, DualIsoFramesOnFourTimesTheScaleAndOrdinaryFramesAsRecorded) {
    SKIP_WITHOUT_FUSE();
    ASSERT_TRUE(corvex::test::have_programs({"exiftool", "dcraw"})) << "run scripts/install-deps.sh";
    temp_dir tmp;
    const std::string src = tmp / "src";
    mkdir(src.c_str(), 0755);
    // Large enough for the preview's matching (see its tests), with noise.
    corvex::test::dual_iso_recipe s;
    s.width = 1920;
    s.height = 720;
    s.noise = 3;
    auto dual = corvex::test::make_dual_iso_clip(src, "D001.KRX", s, 2);
    corvex::test::dual_iso_recipe plain = s;
    plain.gain = 1;
    auto ordinary = corvex::test::make_dual_iso_clip(src, "N001.KRX", plain, 1);

    mount_options o;
    o.extra_args = {"--dual-iso-preview"};
    corvex_mount m(src, o);
    ASSERT_TRUE(m.start()) << m.error();

    // What the producer must serve: the preview's frame and record, the header
    // built from them. No focus-pixel map applies (the mount runs in an empty
    // directory; so does this run).
    focus_pixels_set_map_dir(tmp.path().c_str());
    auto preview = [](frame_headers* h, std::vector<uint16_t>* v) {
        ASSERT_EQ(dual_iso_preview(h, v->data(), v->size() * 2), 1);
    };
    for (int i = 0; i < 2; i++) {
        const std::string path = m.path("D001.KRX/" + frame_name("D001", i));
        bytes got = corvex::test::read_file(path);
        bytes want = corvex::test::expected_dng(dual.path, i, "/D001.KRX", dual.frames[size_t(i)], preview);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "frame " << i;

        auto tags = corvex::test::exif_tags(path, true);
        EXPECT_EQ(tags["BlackLevel"], "8192") << i;
        EXPECT_EQ(tags["WhiteLevel"], "60000") << i;
        corvex::test::pgm raw;
        ASSERT_TRUE(corvex::test::parse_pgm(
            corvex::test::run_command("dcraw -D -4 -c " + shell_quote(path)).output, &raw));
        ASSERT_EQ(raw.width, 1920);
        ASSERT_EQ(raw.height, 720);
        EXPECT_TRUE(raw.samples == samples_of(want)) << i;
        size_t not_multiple = 0;
        for (uint16_t v : raw.samples) not_multiple += v % 4 != 0;
        EXPECT_EQ(not_multiple, 0u) << i;
    }
    focus_pixels_set_map_dir(nullptr);
    EXPECT_EQ(count_of(m.stderr_text(), kNotDetected), 0u) << m.stderr_text();

    const std::string path = m.path("N001.KRX/" + frame_name("N001", 0));
    bytes got = corvex::test::read_file(path);
    EXPECT_TRUE(got == corvex::test::expected_dng(ordinary.path, 0, "/N001.KRX", ordinary.frames[0]));
    auto tags = corvex::test::exif_tags(path, true);
    EXPECT_EQ(tags["BlackLevel"], "2048");
    EXPECT_EQ(tags["WhiteLevel"], "15000");
    corvex::test::pgm raw;
    ASSERT_TRUE(
        corvex::test::parse_pgm(corvex::test::run_command("dcraw -D -4 -c " + shell_quote(path)).output, &raw));
    EXPECT_TRUE(raw.samples == ordinary.frames[0]);
    EXPECT_EQ(count_of(m.stderr_text(), kNotDetected), 1u) << m.stderr_text();

    EXPECT_EQ(m.unmount(), 0) << m.stderr_text();
}

}  // namespace
