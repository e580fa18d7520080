// The synthetic dual-ISO frames every dual-ISO test is built on: what they
// record must be what their truth and flags say.
#include "support/dual_iso_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "container/chunk_set.h"
#include "container/frame_headers.h"
#include "container/frame_payload.h"
#include "support/temp_dir.h"

namespace {

using corvex::test::dual_iso_frame;
using corvex::test::dual_iso_recipe;
using corvex::test::make_dual_iso_frame;

// The first four patterns are the rotations of two bright and two dark rows; BdBd alternates
// single rows instead. Both colour orders are run with each.
TEST(DualIsoFrame, RowsRecordTheSceneAtTheExposureOfTheirClass) {
    for (const char* pattern : {"BBdd", "dBBd", "ddBB", "BddB", "BdBd"}) {
        for (bool gbrg : {false, true}) {
            dual_iso_recipe s;
            s.pattern = pattern;
            s.gbrg = gbrg;
            const dual_iso_frame f = make_dual_iso_frame(s);
            for (int p = 0; p < 4; p++) EXPECT_EQ(f.bright[p], pattern[p] == 'B') << pattern << p;
            int clipped = 0;
            for (int y = 0; y < s.height; y++) {
                for (int x = 0; x < s.width; x++) {
                    const size_t i = f.at(x, y);
                    // The row class repeats every four rows, and only bright rows are multiplied
                    // by the gain. With gain 8 and black 2048, a level of 1000 is recorded as
                    // 10048 in a bright row and 3048 in a dark one.
                    const double gain = pattern[y % 4] == 'B' ? s.gain : 1.0;
                    const double want = std::min(s.black + f.level[i] * gain, double(s.white));
                    // Samples are whole numbers, so half a unit is the largest error that rounding
                    // can cause.
                    ASSERT_NEAR(f.samples[i], want, 0.5) << pattern << " " << x << "," << y;
                    // The flag follows the value before it is limited to white, and reaching white
                    // exactly already counts as clipped.
                    ASSERT_EQ(f.clipped[i], s.black + f.level[i] * gain >= s.white) << x << "," << y;
                    // The truth is on a scale four times finer and takes neither gain nor
                    // clipping, so it stays valid for pixels whose sample is stuck at white.
                    ASSERT_DOUBLE_EQ(f.truth[i], 4 * (s.black + f.level[i]));
                    clipped += f.clipped[i];
                }
            }
            // The default scene clips part of the bright rows and none of the dark ones.
            EXPECT_GT(clipped, 0) << pattern;
        }
    }
}

TEST(DualIsoFrame, ColourOrderFollowsTheRecipe) {
    dual_iso_recipe s;
    s.scene = [](int, int) { return 1000.0; };
    // With dark rows alone the gain is 1 everywhere, and the samples differ by colour only.
    s.pattern = "dddd";
    const dual_iso_frame rggb = make_dual_iso_frame(s);
    s.gbrg = true;
    const dual_iso_frame gbrg = make_dual_iso_frame(s);
    // red 0.6, green 1.0, blue 0.8 of the flat scene
    EXPECT_EQ(rggb.samples[rggb.at(0, 0)], 2048 + 600);
    EXPECT_EQ(rggb.samples[rggb.at(1, 0)], 2048 + 1000);
    EXPECT_EQ(rggb.samples[rggb.at(1, 1)], 2048 + 800);
    // In this order row 0 starts green, blue and row 1 starts with red.
    EXPECT_EQ(gbrg.samples[gbrg.at(0, 0)], 2048 + 1000);
    EXPECT_EQ(gbrg.samples[gbrg.at(1, 0)], 2048 + 800);
    EXPECT_EQ(gbrg.samples[gbrg.at(0, 1)], 2048 + 600);
    // Shifted by one row: the GBRG frame's row y is the RGGB frame's row y + 1.
    for (int x = 0; x < s.width; x++) EXPECT_EQ(gbrg.samples[gbrg.at(x, 4)], rggb.samples[rggb.at(x, 5)]);
}

TEST(DualIsoFrame, NoiseIsGaussianAndReproducibleBySeed) {
    dual_iso_recipe s;
    s.scene = [](int, int) { return 500.0; };
    s.pattern = "dddd";
    // Equal colour factors give every pixel the same mean, 2048 + 500 = 2548, so the whole frame
    // can serve as one sample of the noise.
    s.green = s.red = s.blue = 1.0;
    s.noise = 5;
    s.seed = 3;
    const dual_iso_frame a = make_dual_iso_frame(s), b = make_dual_iso_frame(s);
    s.seed = 4;
    const dual_iso_frame c = make_dual_iso_frame(s);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(a.samples, c.samples);
    double sum = 0, sq = 0;
    for (uint16_t v : a.samples) {
        sum += v - 2548.0;
        sq += (v - 2548.0) * (v - 2548.0);
    }
    const double n = double(a.samples.size());
    EXPECT_NEAR(sum / n, 0.0, 0.1);
    // Rounding to whole numbers adds a variance of 1/12, so the expected spread is the root of
    // 25.083, about 5.008.
    EXPECT_NEAR(std::sqrt(sq / n), std::sqrt(25.0 + 1.0 / 12), 0.1);  // plus the rounding's own spread
}

TEST(DualIsoFrame, ClipCarriesTheFramesAndTheirLevels) {
    corvex::test::temp_dir dir;
    dual_iso_recipe s;
    s.width = 64;
    s.height = 40;
    // Levels unlike the 2048 and 15000 used elsewhere show that the headers carry the recipe's own
    // values.
    s.black = 2000;
    s.white = 14000;
    s.noise = 2;
    auto clip = corvex::test::make_dual_iso_clip(dir.path(), "D001.KRX", s, 2);
    ASSERT_EQ(clip.frames.size(), 2u);
    for (int i = 0; i < 2; i++) {
        frame_headers hdr{};
        ASSERT_EQ(krx_get_frame_headers(clip.path.c_str(), i, &hdr), 1);
        EXPECT_EQ(hdr.rawi.raw_info.black_level, 2000);
        EXPECT_EQ(hdr.rawi.raw_info.white_level, 14000);
        EXPECT_EQ(hdr.rawi.raw_info.active_bottom, 40);
        EXPECT_EQ(hdr.rawi.raw_info.active_right, 64);
        chunk_set files(clip.path.c_str());
        ASSERT_TRUE(files);
        std::vector<uint16_t> got(64 * 40);
        // The size is given in bytes: 2560 samples of two bytes make 5120.
        get_image_data(&hdr, files[hdr.file_number], got.data(), got.size() * 2);
        dual_iso_recipe si = s;
        // Frame i is made with the recipe's seed plus i, so building it again from that seed must
        // give the same samples.
        si.seed = s.seed + uint32_t(i);
        EXPECT_EQ(got, make_dual_iso_frame(si).samples) << i;
        EXPECT_EQ(got, clip.frames[size_t(i)]) << i;
    }
    // Different noise in the two frames means that reading the same frame twice would fail the
    // comparisons above.
    EXPECT_NE(clip.frames[0], clip.frames[1]);
}

}  // namespace
