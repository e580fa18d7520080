/*
 * Checks which of three source images the final dual-ISO blend copies into a frame, driven by the
 * bright and dark values, the clipping map and the optional alias map. The inputs are small flat
 * or stepped images, so the expected source of a pixel can be worked out by hand. Expected values
 * take the source level through ev and then raw from a table copy built for the same black and
 * white as the blend. The later tests cover an alias map of zeros and a call with no
 * full-resolution images.
 */
#include "processing/dual_iso/final_blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "processing/dual_iso/dual_iso_tables.h"
#include "support/dual_iso_table_copy.h"

namespace {

// Levels are 14-bit values times 64, so a distance of 1024 above kBlack is 16 units and 16384 is
// 256 units.
constexpr int kBlack = 2048 * 64, kWhite = 15000 * 64, kNoise = 512;

struct lookups : corvex::test::dual_iso_table_copy {
    lookups() : dual_iso_table_copy(DUAL_ISO_TABLES_FINAL, kBlack, kWhite) {}
};

// One pixel's inputs and the value it must get.
struct Case {
    // Printed when a case fails, to tell which rule broke.
    const char* what;
    int32_t bright, dark;
    uint16_t clip, alias;
    bool with_alias_map;
    // half stands for halfres_smooth, full for fullres and full_smooth for fullres_smooth.
    enum { half, full, full_smooth } expect;
};

TEST(FinalBlend, EachPixelTakesTheImageItsWeightsChoose) {
    const lookups L;
    // Three different levels, 900, 800 and 700 units above black, so the output value alone shows
    // which image was taken.
    const int32_t fr = kBlack + 900 * 64, frs = kBlack + 800 * 64, hrs = kBlack + 700 * 64;
    // In the fourth case bright is 256 units above black and both maps are high, which elsewhere
    // selects a full-resolution image. The mean of bright and dark is exactly kBlack, though, and
    // that outweighs them.
    const Case cases[] = {
        {"bright at most 16 units above black", kBlack + 1024, kBlack + 3000 * 64, 0, 0, true, Case::half},
        {"bright past 256 units, mean well above the shadows", kBlack + 300 * 64, kBlack + 300 * 64, 0, 0, true,
         Case::full},
        {"clipping value 200 or more", kBlack + 1024, kBlack + 300 * 64, 200, 0, false, Case::full_smooth},
        {"mean of dark and bright at black", kBlack + 16384, kBlack - 16384, 676, 15000, true, Case::half},
        {"alias value 15000", kBlack + 1024, kBlack + 300 * 64, 0, 15000, true, Case::full_smooth},
    };
    const int w = 2, h = 1;
    for (const Case& c : cases) {
        // The frame starts at -1, so a pixel the blend skipped cannot pass for a blended one.
        std::vector<int32_t> frame(2, -1), fullres(2, fr), fullres_smooth(2, frs), halfres_smooth(2, hrs),
            dark(2, c.dark), bright(2, c.bright);
        std::vector<uint16_t> clip(2, c.clip), alias(2, c.alias);
        raw_format g{};
        g.raw_width = w;
        g.raw_height = h;
        testing::internal::CaptureStdout();
        dual_iso_final_blend(g, frame.data(), fullres.data(), fullres_smooth.data(), halfres_smooth.data(),
                             dark.data(), bright.data(), clip.data(), c.with_alias_map ? alias.data() : nullptr,
                             kBlack, kWhite, kNoise);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Final blending...\n");
        const int32_t source = c.expect == Case::half ? hrs : c.expect == Case::full ? fr : frs;
        // The blend works on EV codes, so the comparison uses the source after the same round
        // trip, not the raw source level.
        EXPECT_EQ(frame[0], L.raw(L.ev(source))) << c.what;
    }
}

TEST(FinalBlend, AnAliasMapOfZerosEqualsNoMap) {
    const int w = 64, h = 8, n = w * h;
    std::vector<int32_t> fullres(n), fullres_smooth(n), halfres_smooth(n), dark(n), bright(n);
    std::vector<uint16_t> clip(n), zeros(n, 0);
    // The ramps cross the limits of the blend: bright passes 16 units above black at i = 11 (1067)
    // and 256 units at i = 169 (16393), while clip runs from 0 to 299 and so passes 200.
    for (int i = 0; i < n; i++) {
        bright[size_t(i)] = kBlack + i * 97;
        dark[size_t(i)] = kBlack + i * 131;
        fullres[size_t(i)] = kBlack + i * 50;
        fullres_smooth[size_t(i)] = kBlack + i * 60;
        halfres_smooth[size_t(i)] = kBlack + i * 70;
        clip[size_t(i)] = uint16_t(i % 300);
    }
    raw_format g{};
    g.raw_width = w;
    g.raw_height = h;
    std::vector<int32_t> a(n), b(n);
    testing::internal::CaptureStdout();
    dual_iso_final_blend(g, a.data(), fullres.data(), fullres_smooth.data(), halfres_smooth.data(), dark.data(),
                         bright.data(), clip.data(), nullptr, kBlack, kWhite, kNoise);
    dual_iso_final_blend(g, b.data(), fullres.data(), fullres_smooth.data(), halfres_smooth.data(), dark.data(),
                         bright.data(), clip.data(), zeros.data(), kBlack, kWhite, kNoise);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(a, b);
}

TEST(FinalBlend, WithoutAFullResolutionImageEveryPixelKeepsTheHalfResolutionValue) {
    // An empty full-resolution image mixed in would pull bright pixels toward 0.
    const lookups L;
    const int n = 4;
    std::vector<int32_t> frame(n), halfres_smooth = {kBlack + 64, kBlack + 5000 * 64, kBlack + 9000 * 64, kBlack},
                                  dark(n, kBlack + 9000 * 64), bright(n, kBlack + 9000 * 64);
    // A clip value of 676 and bright pixels 9000 units above black would both ask for full
    // resolution if there were such an image.
    std::vector<uint16_t> clip(n, 676);
    raw_format g{};
    g.raw_width = n;
    g.raw_height = 1;
    testing::internal::CaptureStdout();
    dual_iso_final_blend(g, frame.data(), nullptr, nullptr, halfres_smooth.data(), dark.data(), bright.data(),
                         clip.data(), nullptr, kBlack, kWhite, kNoise);
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < n; i++) EXPECT_EQ(frame[size_t(i)], L.raw(L.ev(halfres_smooth[size_t(i)]))) << i;
}

}  // namespace
