// The pixel corrections through a real mount: each option changes the frames
// served the way the correction does (read back with dcraw), deflicker shows as
// BaselineExposure (read with exiftool), and without options the frames are the
// recorded ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "container/frame_headers.h"
#include "processing/corrections.h"
#include "processing/ev_tables.h"
#include "processing/focus_pixels.h"
#include "support/clip_writer.h"
#include "support/dual_iso_frame.h"
#include "support/mount_helper.h"
#include "support/noisy_frame.h"
#include "support/operations_helper.h"
#include "support/raw_readers.h"
#include "support/run_command.h"
#include "writers/dng_header.h"

namespace {

using corvex::test::bytes;
using corvex::test::have_programs;
using corvex::test::run_command;
using corvex::test::shell_quote;
using corvex_test::corvex_mount;
using corvex_test::mount_options;
using samples = std::vector<uint16_t>;

constexpr int W = 160, H = 96, FRAMES = 3;

struct spot {
    int y, x;
};
// Hot pixels far above their neighbours, a warm one between one and two EV above
// them (repaired only aggressively), cold ones far below black, and cells whose
// red or blue stands four times as far above black as the colour around them.
const spot HOT[] = {{24, 40}, {15, 71}, {40, 20}};
const spot WARM = {30, 60};
const spot COLD[] = {{40, 80}, {61, 21}};
const spot CHROMA[] = {{44, 90}, {65, 111}};
constexpr int BLACK = 2047;  // the writer's for 14 bits

// Largest of a pixel's eight neighbours of its colour.
int brightest_neighbour(const samples& f, spot s) {
    int hi = 0;
    for (int dy = -2; dy <= 2; dy += 2)
        for (int dx = -2; dx <= 2; dx += 2)
            if (dy || dx) hi = std::max(hi, int(f[size_t(s.y + dy) * W + s.x + dx]));
    return hi;
}

// One scene whose brightness flickers from frame to frame, with the defects
// planted relative to their surroundings.
samples frame_with_defects(int i) {
    static const double flicker[] = {1.0, 1.2, 0.8};
    samples f = corvex::test::scene_frame(W, H, 100);
    for (uint16_t& v : f) v = uint16_t(std::clamp(BLACK + (v - BLACK) * flicker[i % 3], 0.0, 16383.0));
    auto set = [&](spot s, double times) {
        const int hi = brightest_neighbour(f, s);
        f[size_t(s.y) * W + s.x] = uint16_t(std::min(16383.0, BLACK + (hi - BLACK) * times));
    };
    for (spot s : HOT) set(s, 5);
    set(WARM, 2.8);
    for (spot s : COLD) f[size_t(s.y) * W + s.x] = 500;
    for (spot s : CHROMA) set(s, 4);
    return f;
}

class PixelCorrections : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        if (!have_programs({"dcraw", "exiftool"})) GTEST_SKIP() << "dcraw or exiftool missing";
        src_ = tmp_ / "src";
        mkdir(src_.c_str(), 0755);
        clip_ = clip_with_defects("A001.KRX", FRAMES);
    }
    corvex::test::simple_clip clip_with_defects(const std::string& name, int frames) const {
        corvex::test::simple_clip_options o;
        o.frames = frames;
        o.width = W;
        o.height = H;
        o.audio = false;
        o.frame_source = frame_with_defects;
        return corvex::test::make_simple_clip(src_, name, o);
    }
    void TearDown() override {
        if (mount_) {
            EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
        }
    }

    void mount(std::vector<std::string> options) {
        mount_options mo;
        mo.extra_args = std::move(options);
        mount_ = std::make_unique<corvex_mount>(src_, mo);
        ASSERT_TRUE(mount_->start()) << mount_->error();
    }
    std::string frame_path(int i) const {
        return mount_->path("A001.KRX") + "/" + corvex_test::frame_name("A001", i);
    }
    // The samples dcraw reads from a served frame (its active area is the frame).
    samples served(int i) const { return served_as(frame_path(i), W, H); }
    static samples served_as(const std::string& path, int w, int h) {
        corvex::test::pgm image;
        EXPECT_TRUE(corvex::test::parse_pgm(run_command("dcraw -D -4 -c " + shell_quote(path)).output, &image));
        EXPECT_EQ(image.width, w);
        EXPECT_EQ(image.height, h);
        return image.samples;
    }
    std::string baseline_exposure(int i) const {
        return run_command("exiftool -s -s -s -n -BaselineExposure " + shell_quote(frame_path(i))).output;
    }
    frame_headers record(int i) const {
        frame_headers hdr{};
        EXPECT_EQ(krx_get_frame_headers(clip_.path.c_str(), i, &hdr), 1);
        return hdr;
    }
    uint16_t recorded(int i, spot s) const { return clip_.frames[size_t(i)][size_t(s.y) * W + s.x]; }

    corvex_test::temp_dir tmp_;
    std::string src_;
    corvex::test::simple_clip clip_;
    std::unique_ptr<corvex_mount> mount_;
};

uint16_t at(const samples& f, spot s) { return f[size_t(s.y) * W + s.x]; }

// Smallest and largest of a pixel's eight neighbours of its colour.
std::pair<int, int> neighbour_range(const samples& f, spot s) {
    int lo = 65535, hi = 0;
    for (int dy = -2; dy <= 2; dy += 2)
        for (int dx = -2; dx <= 2; dx += 2)
            if (dy || dx) {
                const int v = f[size_t(s.y + dy) * W + s.x + dx];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
    return {lo, hi};
}

TEST_F(PixelCorrections, WithoutOptionsFramesAreTheRecordedOnes) {
    mount({});
    for (int i = 0; i < FRAMES; i++) {
        EXPECT_EQ(corvex::test::read_file(frame_path(i)),
                  corvex::test::expected_dng(clip_.path, i, "/A001.KRX", clip_.frames[size_t(i)]))
            << i;
        EXPECT_EQ(served(i), clip_.frames[size_t(i)]);
        EXPECT_EQ(baseline_exposure(i), "0\n");
    }
}

TEST_F(PixelCorrections, BadPixelOptionsRepairHotAndColdPixels) {
    for (int aggressive : {0, 1}) {
        SCOPED_TRACE(aggressive);
        mount({aggressive ? "--really-bad-pix" : "--bad-pix"});
        for (int i = 0; i < FRAMES; i++) {
            const samples& before = clip_.frames[size_t(i)];
            const samples got = served(i);
            for (spot s : HOT) {
                EXPECT_GT(at(before, s), neighbour_range(before, s).second * 2);
                EXPECT_LE(at(got, s), neighbour_range(before, s).second) << s.y << ", " << s.x;
            }
            for (spot s : COLD) EXPECT_GE(at(got, s), neighbour_range(before, s).first) << s.y << ", " << s.x;
            EXPECT_EQ(at(got, WARM) != at(before, WARM), aggressive == 1);
            // Everything else as the repair gives it, and the header as without it.
            frame_headers hdr = record(i);
            samples want = before;
            fix_bad_pixels(&hdr, want.data(), aggressive);
            EXPECT_EQ(got, want);
            const bytes file = corvex::test::read_file(frame_path(i));
            const bytes plain = corvex::test::expected_dng(clip_.path, i, "/A001.KRX", want);
            EXPECT_EQ(file, plain);
        }
        EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
        mount_.reset();
    }
}

TEST_F(PixelCorrections, ChromaOptionsBringOutlyingRedAndBlueBackAndKeepTheGreens) {
    const std::pair<const char*, int> options[] = {{"--cs2x2", 2}, {"--cs3x3", 3}, {"--cs5x5", 5}};
    std::vector<samples> results;
    for (auto [option, method] : options) {
        SCOPED_TRACE(option);
        mount({option});
        const samples& before = clip_.frames[0];
        const samples got = served(0);
        for (spot s : CHROMA) {
            // Most of the way back to the colour around it.
            const auto [lo, hi] = neighbour_range(before, s);
            EXPECT_GT(at(before, s), hi + 1000);
            EXPECT_LT(at(got, s), hi + (at(before, s) - hi) / 8) << s.y << ", " << s.x;
            EXPECT_GE(at(got, s), lo) << s.y << ", " << s.x;
        }
        for (int y = 0; y < H; y++)
            for (int x = y % 2 ? 0 : 1; x < W; x += 2)
                ASSERT_EQ(got[size_t(y) * W + x], before[size_t(y) * W + x]) << "green at " << y << ", " << x;
        frame_headers hdr = record(0);
        samples want = before;
        apply_chroma_smoothing(&hdr, want.data(), method);
        EXPECT_EQ(got, want);
        results.push_back(got);
        EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
        mount_.reset();
    }
    EXPECT_NE(results[0], results[1]);
    EXPECT_NE(results[1], results[2]);
}

TEST_F(PixelCorrections, DeflickerWritesEachFramesExposureAndLeavesItsSamples) {
    const int target = 4000;
    mount({"--deflicker=" + std::to_string(target)});
    const int black = clip_.rawi.raw_info.black_level;
    ASSERT_EQ(black, BLACK);
    for (int i = 0; i < FRAMES; i++) {
        EXPECT_EQ(served(i), clip_.frames[size_t(i)]);
        // The median of the samples at odd positions, found here with the
        // standard library; the total it is taken of is one short of them.
        const samples& f = clip_.frames[size_t(i)];
        samples odd;
        for (size_t k = 1; k < f.size(); k += 2) odd.push_back(f[k]);
        const size_t middle = (f.size() - 1) / 2 / 2;
        std::nth_element(odd.begin(), odd.begin() + long(middle), odd.end());
        const double median = odd[middle];
        const double want = std::log2((target - black) / (median - black));
        const double got = std::stod(baseline_exposure(i));
        EXPECT_NEAR(got, want, 1.5e-4) << i;
        EXPECT_GT(std::abs(got), 0.01);
    }
}

TEST_F(PixelCorrections, DeflickerTargetAtOrBelowBlackGivesTheLowestExposure) {
    mount({"--deflicker=1000"});
    EXPECT_EQ(baseline_exposure(0), "-214748.3648\n");
    EXPECT_EQ(served(0), clip_.frames[0]);
}

TEST_F(PixelCorrections, FramesProducedAtOnceWithEveryCorrectionAreEachRight) {
    // Twelve readers at once make the program's threads produce frames side by
    // side, each splitting its passes on the one shared pool.
    constexpr int MANY = 12;
    const corvex::test::simple_clip clip = clip_with_defects("B001.KRX", MANY);
    const int target = 4000;
    mount({"--really-bad-pix", "--cs5x5", "--deflicker=" + std::to_string(target)});
    const std::string out = tmp_ / "out";
    mkdir(out.c_str(), 0755);
    corvex_test::process_result r = corvex_test::run_shell(
        "cd " + shell_quote(mount_->path("B001.KRX")) + " && for f in *.dng; do cat \"$f\" > " + shell_quote(out) +
            "/\"$f\" & done; wait",
        60);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (int i = 0; i < MANY; i++) {
        frame_headers hdr{};
        ASSERT_EQ(krx_get_frame_headers(clip.path.c_str(), i, &hdr), 1);
        samples want = clip.frames[size_t(i)];
        compute_deflicker_exposure(&hdr, target, want.data(), want.size() * 2);
        bytes file(DNG_HEADER_SIZE);
        build_dng_header(&hdr, file.data(), file.size(), 0, "/B001.KRX");
        fix_bad_pixels(&hdr, want.data(), 1);
        apply_chroma_smoothing(&hdr, want.data(), 5);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(want.data());
        file.insert(file.end(), p, p + want.size() * 2);
        EXPECT_EQ(corvex::test::read_file(out + "/" + corvex_test::frame_name("B001", i)), file) << i;
    }
}

TEST_F(PixelCorrections, ChromaAfterTheDualIsoPreviewKeepsHighlightsOnTheFourFoldScale) {
    // The preview raises the frame and its black level fourfold; cells with a
    // sample above black + 16383 would have red and blue capped there, so they
    // keep the preview's values, and the rest are smoothed.
    corvex::test::dual_iso_recipe recipe;
    recipe.width = 1920;
    recipe.height = 720;
    recipe.noise = 3;
    recipe.high = 6000;  // highlights well beyond what the tables hold at four times the scale
    const corvex::test::simple_clip dual = corvex::test::make_dual_iso_clip(src_, "D001.KRX", recipe, 1);
    mount({"--dual-iso-preview", "--cs3x3"});
    const std::string path = mount_->path("D001.KRX/" + corvex_test::frame_name("D001", 0));

    corvex_test::temp_dir no_maps;
    focus_pixels_set_map_dir(no_maps.path().c_str());
    samples previewed;
    auto preview_then_chroma = [&](frame_headers* h, samples* v) {
        ASSERT_EQ(dual_iso_preview(h, v->data(), v->size() * 2), 1);
        previewed = *v;
        apply_chroma_smoothing(h, v->data(), 3);
    };
    const bytes want = corvex::test::expected_dng(dual.path, 0, "/D001.KRX", dual.frames[0], preview_then_chroma);
    focus_pixels_set_map_dir(nullptr);
    EXPECT_TRUE(corvex::test::read_file(path) == want);

    const int black = 4 * recipe.black, top = black + 16383;
    const int w = recipe.width;
    size_t bright = 0, smoothed = 0;
    const samples got = served_as(path, recipe.width, recipe.height);
    for (int y = 4; y + 1 < recipe.height - 4; y += 2)
        for (int x = 4; x + 1 < w - 4; x += 2) {
            const size_t c = size_t(y) * w + x;
            const bool high = std::max({previewed[c], previewed[c + 1], previewed[c + w], previewed[c + w + 1]}) > top;
            if (high) {
                bright++;
                ASSERT_EQ(got[c], previewed[c]) << y << ", " << x;
                ASSERT_EQ(got[c + w + 1], previewed[c + w + 1]) << y << ", " << x;
            } else {
                smoothed += got[c] != previewed[c];
                ASSERT_LE(got[c], top);
            }
        }
    EXPECT_GT(bright, 10000u);
    EXPECT_GT(smoothed, 10000u);
}

}  // namespace
