#include "processing/dual_iso/exposure_match.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/dual_iso_frame.h"

namespace {

using corvex::test::dual_iso_frame;
using corvex::test::dual_iso_recipe;
using corvex::test::make_dual_iso_frame;

raw_format working_copy(const dual_iso_frame& f) {
    raw_format g{};
    g.raw_width = g.pitch = g.active_right = f.width;
    g.raw_height = g.active_bottom = f.height;
    g.black_level = f.black * 64;
    g.white_level = 15000 * 64;  // the dark rows' white level
    return g;
}

struct match_result {
    int result;
    double iso_difference;
    int bright_clip;
    std::string out;
    std::vector<int32_t> frame;
};

match_result match(const dual_iso_frame& f, int bright_white14 = 15000) {
    raw_format g = working_copy(f);
    match_result m{0, -1, bright_white14 * 64, "", {}};
    m.frame.resize(f.samples.size());
    for (size_t i = 0; i < f.samples.size(); i++) m.frame[i] = int32_t(f.samples[i] & 0x3FFF) << 6;
    testing::internal::CaptureStdout();
    m.result = dual_iso_exposure_match(g, m.frame.data(), &m.iso_difference, &m.bright_clip, f.bright);
    m.out = testing::internal::GetCapturedStdout();
    return m;
}

TEST(ExposureMatch, FindsThreeEvAndPutsBothExposuresOnOneScale) {
    dual_iso_recipe s;
    s.noise = 2;
    const dual_iso_frame f = make_dual_iso_frame(s);
    const match_result m = match(f);
    ASSERT_EQ(m.result, 1) << m.out;
    // A noise-free band of gains hits equally; the smallest wins, so the ISO
    // difference comes out slightly under the true 3 EV.
    EXPECT_NEAR(m.iso_difference, 3.0, 0.05);
    EXPECT_THAT(m.out, testing::MatchesRegex("ISO difference  : [23]\\.[0-9][0-9] EV \\([0-9]+\\)\n"
                                             "Black delta     : -?[0-9]+\\.[0-9][0-9]\n"));
    // Unclipped bright pixels now measure the scene like the dark rows do.
    int checked = 0;
    for (int y = 0; y < f.height; y++)
        for (int x = 0; x < f.width; x++) {
            const size_t i = f.at(x, y);
            if (!f.bright_row(y) || f.clipped[i] || f.level[i] < 64) continue;
            const double expected = 64 * (f.black + f.level[i]) - 64.0 * f.black;
            EXPECT_NEAR(m.frame[i] - 64.0 * f.black, expected, 0.03 * expected + 64 * 8) << x << "," << y;
            checked++;
        }
    EXPECT_GT(checked, 1000);
    // The clip level of the bright rows on the matched scale: their white level over the gain.
    EXPECT_NEAR(m.bright_clip - 64.0 * f.black, 64.0 * (15000 - f.black) / 8, 64.0 * (15000 - f.black) / 8 * 0.05);
}

TEST(ExposureMatch, EqualExposuresAreRefused) {
    dual_iso_recipe s;
    s.gain = 1.0;
    s.noise = 2;
    const match_result m = match(make_dual_iso_frame(s));
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.out, "Doesn't look like interlaced ISO\n");
    EXPECT_EQ(m.iso_difference, -1);           // untouched
    EXPECT_NE(m.bright_clip, 15000 * 64);      // written all the same
}

TEST(ExposureMatch, ZerosStayZero) {
    dual_iso_recipe s;
    dual_iso_frame f = make_dual_iso_frame(s);
    for (int x = 0; x < f.width; x += 5) f.samples[f.at(x, 40)] = f.samples[f.at(x, 41)] = f.samples[f.at(x, 42)] = 0;
    const match_result m = match(f);
    ASSERT_EQ(m.result, 1);
    for (int x = 0; x < f.width; x += 5)
        for (int y : {40, 41, 42}) EXPECT_EQ(m.frame[f.at(x, y)], 0) << x << "," << y;
}

TEST(ExposureMatch, RatioThresholdRefusesUnderOnePointTwoAndNonNumbers) {
    struct Case {
        double s;  // best exponent: ratio 2^s
        bool accepted;
    };
    for (Case c : {Case{0.262, false}, Case{0.264, true}, Case{3.0, true}})
        EXPECT_EQ(exposure_ratio_accepted(std::pow(2.0, c.s)), c.accepted) << c.s;
    EXPECT_FALSE(exposure_ratio_accepted(1.1991));
    EXPECT_TRUE(exposure_ratio_accepted(1.2008));
    EXPECT_FALSE(exposure_ratio_accepted(NAN));
    EXPECT_FALSE(exposure_ratio_accepted(INFINITY));
    EXPECT_FALSE(exposure_ratio_accepted(-INFINITY));
}

TEST(ExposureMatch, NoUsableSampleReportsEveryEmptySelection) {
    // Every sample at the black level with white at black: no sample lies
    // below the clip level, so the four selections are empty.
    dual_iso_recipe s;
    s.scene = [](int, int) { return 0.0; };
    const dual_iso_frame f = make_dual_iso_frame(s);
    const match_result m = match(f, 2048);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.out,
              "error: kth_smallest_int(n=0, k=-1)\nerror: kth_smallest_int(n=0, k=0)\n"
              "error: kth_smallest_int(n=0, k=0)\nerror: kth_smallest_int(n=0, k=-1)\n"
              "Doesn't look like interlaced ISO\n");
}

}  // namespace
