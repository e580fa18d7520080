/*
 * Checks the analysis steps of dual-ISO processing on synthetic frames: whether a frame is worth
 * trying, its colour order, which row phases are bright, the white level of each class and the
 * noise of the black columns. The steps take a raw_format and a pointer to the first sample, so
 * some tests fill a frame by hand and others draw one from a recipe. The pattern tests chain two
 * steps, since the colour order decides from which row the pattern is read. Printed lines are
 * compared as exact text, captured just around the call.
 */
#include "processing/dual_iso/dual_iso_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/dual_iso_frame.h"

namespace {

using corvex::test::dual_iso_frame;
using corvex::test::dual_iso_recipe;
using corvex::test::dual_iso_working_copy;
using corvex::test::make_dual_iso_frame;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A w x h frame of one value, with its working copy.
struct plain_frame {
    // The braces give the fields that the constructor does not set, such as active_left, a defined
    // starting value.
    raw_format g{};
    std::vector<uint16_t> s;
    // Pitch and active area equal the full frame, so at() may index by raw_width and rows have no
    // padding. Tests that want a margin or an empty area change g afterwards; the samples keep
    // their size.
    plain_frame(int w, int h, int black, int white, uint16_t value) : s(size_t(w) * h, value) {
        g.raw_width = g.pitch = g.active_right = w;
        g.raw_height = g.active_bottom = h;
        g.black_level = black;
        g.white_level = white;
    }
    uint16_t& at(int x, int y) { return s[size_t(y) * size_t(g.raw_width) + size_t(x)]; }
    void fill_row(int y, uint16_t v) {
        for (int x = 0; x < g.raw_width; x++) at(x, y) = v;
    }
};

// Rows alternate in pairs between two values, so samples two rows apart differ.
plain_frame paired_rows(int black, int white, uint16_t a, uint16_t b) {
    // In each group of four, rows 0 and 1 keep a, rows 2 and 3 take b. Row 4 holds a and row 6
    // holds b, for example.
    plain_frame f(32, 16, black, white, a);
    for (int y = 0; y < 16; y++)
        if (y % 4 >= 2) f.fill_row(y, b);
    return f;
}

// The detector tells whether a frame is worth trying, not whether it is dual ISO: the textured
// frame with gain 1 is expected to give 1 as well.
TEST(DualIsoDetect, TriesWhereRowsTwoApartDiffer) {
    struct Case {
        const char* what;
        plain_frame f;
        int expected;
    };
    dual_iso_frame dual = make_dual_iso_frame({});
    dual_iso_recipe plain_recipe;
    plain_recipe.gain = 1;
    dual_iso_frame textured = make_dual_iso_frame(plain_recipe);
    // The value 0 is a placeholder, replaced on the next line by recipe samples of the same size,
    // so that the table can hold one frame type.
    plain_frame from_dual(dual.width, dual.height, dual.black, dual.white, 0);
    from_dual.s = dual.samples;
    plain_frame from_textured(textured.width, textured.height, textured.black, textured.white, 0);
    from_textured.s = textured.samples;
    // With black at 2048, 2080 is exactly black + 32 and 2040 lies below it, so the expected 0
    // puts the limit itself on the side that does not count; 15000 does the same for white. One
    // sample inside the limits is enough for a pair: 2048 alone would fail, but its partner 5000
    // makes the pair count.
    Case cases[] = {
        {"dual-ISO frame", from_dual, 1},
        {"textured frame without dual ISO", from_textured, 1},
        {"flat above black + 32", plain_frame(32, 16, 2048, 15000, 5000), 0},
        {"everything at black + 32", paired_rows(2048, 15000, 2080, 2080 - 40), 0},
        {"everything at or above white", paired_rows(2048, 15000, 15000, 16000), 0},
        {"one sample of each pair at black", paired_rows(2048, 15000, 2048, 5000), 1},
        {"both inside the EV table", paired_rows(0, 60000, 100, 16000), 1},
        // Values beyond black + 16383 have no entry of their own: such pairs do not count.
        {"one sample beyond the EV table", paired_rows(0, 60000, 100, 20000), 0},
        {"both beyond the EV table", paired_rows(0, 60000, 20000, 40000), 0},
    };
    for (Case& c : cases) EXPECT_EQ(dual_iso_detect(c.f.g, c.f.s.data()), c.expected) << c.what;
}

TEST(DualIsoDetect, BlackLevelBeyondTheEvTableIsNotTried) {
    plain_frame f = paired_rows(16385, 16383, 100, 16000);
    // This refusal is reported on stderr, while the other steps print to stdout, hence the other
    // capture pair.
    CaptureStderr();
    EXPECT_EQ(dual_iso_detect(f.g, f.s.data()), 0);
    EXPECT_EQ(GetCapturedStderr(), "Black level too large for processing\n");
}

TEST(DualIsoColourOrder, RedGreenRowFirstOrShiftedByOne) {
    // Noise 0 is the ideal case; noise 6 checks that the answer survives random differences
    // between samples.
    for (double noise : {0.0, 6.0}) {
        dual_iso_recipe s;
        s.noise = noise;
        dual_iso_frame rggb = make_dual_iso_frame(s);
        EXPECT_EQ(dual_iso_check_rggb(dual_iso_working_copy(rggb), rggb.samples.data()), 1) << noise;
        s.gbrg = true;
        dual_iso_frame gbrg = make_dual_iso_frame(s);
        EXPECT_EQ(dual_iso_check_rggb(dual_iso_working_copy(gbrg), gbrg.samples.data()), 0) << noise;
    }
}

// The pattern as the reconstruction asks for it: after the colour-order step,
// a GBRG frame from its second row on.
struct pattern_result {
    // 1 for an accepted pattern, 0 for a refused one. A flag of 1 marks a bright phase, counted
    // from the first row handed to the step.
    int result;
    int flags[4];
    std::string out;
};
pattern_result detect_pattern(const dual_iso_frame& f) {
    raw_format g = dual_iso_working_copy(f);
    const uint16_t* start = f.samples.data();
    const int rggb = dual_iso_check_rggb(g, start);
    // The start moves down one row and the height shrinks with it, so reading stays inside the
    // samples. Phase 0 is then the frame's second row, which turns BBdd into BddB.
    if (!rggb) {
        start += g.pitch;
        g.raw_height--;
        g.active_top++;
        g.active_bottom--;
    }
    pattern_result r{};
    CaptureStdout();
    r.result = dual_iso_detect_pattern(g, start, rggb, r.flags);
    r.out = GetCapturedStdout();
    return r;
}

TEST(DualIsoPattern, AcceptedPatternsInBothColourOrders) {
    struct Case {
        const char* pattern;
        bool gbrg;
        const char* line;  // phases of the (shifted) frame
    };
    const Case cases[] = {
        {"BBdd", false, "ISO pattern     : BBdd RGGB\n"}, {"dBBd", false, "ISO pattern     : dBBd RGGB\n"},
        {"ddBB", false, "ISO pattern     : ddBB RGGB\n"}, {"BddB", false, "ISO pattern     : BddB RGGB\n"},
        {"BBdd", true, "ISO pattern     : BddB GBRG\n"},  {"dBBd", true, "ISO pattern     : BBdd GBRG\n"},
        {"ddBB", true, "ISO pattern     : dBBd GBRG\n"},  {"BddB", true, "ISO pattern     : ddBB GBRG\n"},
    };
    for (const Case& c : cases) {
        for (double noise : {0.0, 4.0}) {
            dual_iso_recipe s;
            s.pattern = c.pattern;
            s.gbrg = c.gbrg;
            s.noise = noise;
            pattern_result r = detect_pattern(make_dual_iso_frame(s));
            EXPECT_EQ(r.result, 1) << c.pattern << " " << c.gbrg << " " << noise;
            EXPECT_EQ(r.out, c.line) << c.pattern << " " << c.gbrg << " " << noise;
            // The label before the pattern is 18 characters long, so letter 18 + p belongs to
            // phase p. BddB must give the flags 1, 0, 0, 1.
            for (int p = 0; p < 4; p++) EXPECT_EQ(r.flags[p], c.line[18 + p] == 'B') << c.pattern << p;
        }
    }
}

TEST(DualIsoPattern, RefusedPatterns) {
    dual_iso_recipe bdbd;
    // Bright and dark rows alternate singly here, while the accepted patterns are the four
    // rotations of two bright and two dark rows. The pattern line is still expected before the
    // refusal.
    bdbd.pattern = "BdBd";
    pattern_result r = detect_pattern(make_dual_iso_frame(bdbd));
    EXPECT_EQ(r.result, 0);
    // Bright even rows make the two greens differ more than red and blue, so
    // the frame is taken for GBRG and read from its second row.
    EXPECT_EQ(r.out, "ISO pattern     : dBdB GBRG\nInterlacing method not supported\n");

    // Every phase sees the same values: four equal spreads, none above their median.
    dual_iso_recipe equal;
    equal.gain = 1;
    equal.pattern = "dddd";
    // Integer division keeps the scene constant over two columns and four rows: rows 4 to 7 all
    // have y / 4 = 1, so they hold the same values.
    equal.scene = [](int x, int y) { return 100.0 + 7.0 * (x / 2 % 37) + 40.0 * (y / 4 % 23); };
    r = detect_pattern(make_dual_iso_frame(equal));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "ISO pattern     : dddd RGGB\nBright/dark detection error\n");
    EXPECT_EQ(r.flags[0] + r.flags[1] + r.flags[2] + r.flags[3], 0);
}

// A 60 x 60 frame sampled at every third row and column: 20 rows, 200 samples
// per class (exactly the lists' room). BBdd: rows 0, 9, 12, 21, ... are bright.
struct WhiteCase {
    const char* what;
    int dark_top, dark_top_count, dark_rest;  // the largest sampled dark values, how many, the others
    int bright_top, bright_top_count, bright_rest;
    int dark_white, bright_white;
};

TEST(DualIsoWhiteLevels, RankedSamplesMinusTheirMarginsWithinLimits) {
    // The dark level is the 11th largest sample minus 100, but at least 10000; the bright one is
    // the 51st largest minus 1500, but at least 5000. In the first case 10050 - 100 = 9950 is
    // raised to 10000, and 12000 - 1500 = 10500 stands. In the dim case 2900 and 2500 are both
    // raised to their limits.
    const WhiteCase cases[] = {
        {"11th largest 10050", 16000, 10, 10050, 16000, 50, 12000, 10000, 10500},
        {"11th largest 10200", 16000, 10, 10200, 16000, 49, 12000, 10100, 10500},
        {"saturated", 16383, 200, 16383, 16383, 200, 16383, 16283, 14883},
        {"dim", 3000, 200, 3000, 4000, 200, 4000, 10000, 5000},
    };
    const int flags[4] = {1, 1, 0, 0};
    for (const WhiteCase& c : cases) {
        plain_frame f(60, 60, 2048, 15000, 0);
        int dark_seen = 0, bright_seen = 0;
        // The phases of the sampled rows run 0, 3, 2, 1 and repeat, so ten of the twenty rows fall
        // in each class, with 20 columns each.
        for (int y = 0; y < 60; y += 3)
            for (int x = 0; x < 60; x += 3) {
                if (flags[y % 4])
                    f.at(x, y) = uint16_t(bright_seen++ < c.bright_top_count ? c.bright_top : c.bright_rest);
                else
                    f.at(x, y) = uint16_t(dark_seen++ < c.dark_top_count ? c.dark_top : c.dark_rest);
            }
        ASSERT_EQ(dark_seen, 200);
        ASSERT_EQ(bright_seen, 200);
        int dark = 0, bright = 0;
        CaptureStdout();
        dual_iso_white_levels(f.g, f.s.data(), &dark, &bright, flags);
        EXPECT_EQ(GetCapturedStdout(),
                  "White levels    : " + std::to_string(c.dark_white) + " " + std::to_string(c.bright_white) + "\n")
            << c.what;
        EXPECT_EQ(dark, c.dark_white) << c.what;
        EXPECT_EQ(bright, c.bright_white) << c.what;
    }
}

TEST(DualIsoWhiteLevels, EmptyAndShortListsTakeTheLowerLimits) {
    const int flags[4] = {1, 1, 0, 0};
    plain_frame f(60, 60, 2048, 15000, 16000);
    f.g.active_bottom = 0;  // nothing sampled
    int dark = 0, bright = 0;
    CaptureStdout();
    // Both ranks lack a sample here. Each is reported on stdout, and the call still delivers a
    // usable pair of levels.
    dual_iso_white_levels(f.g, f.s.data(), &dark, &bright, flags);
    EXPECT_EQ(GetCapturedStdout(),
              "error: kth_smallest_int(n=0, k=10)\nerror: kth_smallest_int(n=0, k=50)\n"
              "White levels    : 10000 5000\n");
    EXPECT_EQ(dark, 10000);
    EXPECT_EQ(bright, 5000);

    // Four rows: a handful of samples per class, fewer than the ranks need.
    f.g.active_bottom = 4;
    CaptureStdout();
    dual_iso_white_levels(f.g, f.s.data(), &dark, &bright, flags);
    EXPECT_EQ(GetCapturedStdout(),
              "error: kth_smallest_int(n=20, k=50)\nWhite levels    : 15900 5000\n");
}

// The working copy has no optical-black columns: every level is the fallback.
TEST(DualIsoNoise, WorkingCopyGivesTheFallbackEverywhere) {
    dual_iso_frame f = make_dual_iso_frame({});
    double levels[4], lowest, highest, log2_lowest, log2_highest;
    CaptureStdout();
    dual_iso_noise_levels(dual_iso_working_copy(f), f.samples.data(), levels, &lowest, &highest, &log2_lowest,
                          &log2_highest);
    EXPECT_EQ(GetCapturedStdout(), "Noise levels    : 8.00 8.00 8.00 8.00 (14-bit)\n");
    // The fallback is 8 and its log2 is exactly 3, so plain equality is enough.
    EXPECT_EQ(lowest, 8);
    EXPECT_EQ(highest, 8);
    EXPECT_EQ(log2_lowest, 3);
    EXPECT_EQ(log2_highest, 3);
    EXPECT_EQ(dual_iso_black_noise(dual_iso_working_copy(f), f.samples.data()), 8);
}

// Reference for the noise: the standard deviation with n - 1 as divisor. A single value would make
// that divisor zero, so short lists give the fallback.
double deviation_of(const std::vector<double>& v) {
    if (v.size() < 2) return 8;
    double mean = 0, sq = 0;
    for (double x : v) mean += x;
    mean /= double(v.size());
    for (double x : v) sq += (x - mean) * (x - mean);
    return std::sqrt(sq / double(v.size() - 1));
}

// With optical-black columns (8 up to active_left - 8) the levels measure them.
TEST(DualIsoNoise, OpticalBlackColumnsAreMeasuredPerPhase) {
    plain_frame f(64, 100, 2048, 15000, 0);
    f.g.active_left = 40;
    // The modulus grows with the phase, 11, 16, 21 and 26, so each phase has a spread of its own
    // and mixed-up phases would show.
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 64; x++) f.at(x, y) = uint16_t(2000 + (x * 7 + y * 13) % (11 + y % 4 * 5));
    std::vector<double> phase[4], all;
    // The measured area is rows 20 to 79 and columns 8 to 31, as 40 - 8 = 32 is the exclusive end.
    // The list of all values is the reference for dual_iso_black_noise, which does not separate
    // phases.
    for (int y = 20; y < 80; y++)
        for (int x = 8; x < 32; x++) {
            phase[y % 4].push_back(f.at(x, y));
            all.push_back(f.at(x, y));
        }
    double levels[4], lowest, highest, l2lo, l2hi;
    CaptureStdout();
    dual_iso_noise_levels(f.g, f.s.data(), levels, &lowest, &highest, &l2lo, &l2hi);
    std::string out = GetCapturedStdout();
    for (int i = 0; i < 4; i++) EXPECT_NEAR(levels[i], deviation_of(phase[i]), 1e-9) << i;
    EXPECT_EQ(lowest, *std::min_element(levels, levels + 4));
    EXPECT_EQ(highest, *std::max_element(levels, levels + 4));
    EXPECT_FLOAT_EQ(float(l2hi), std::log2(float(highest)));
    char want[128];
    std::snprintf(want, sizeof want, "Noise levels    : %.02f %.02f %.02f %.02f (14-bit)\n", levels[0], levels[1],
                  levels[2], levels[3]);
    EXPECT_EQ(out, want);
    EXPECT_NEAR(dual_iso_black_noise(f.g, f.s.data()), deviation_of(all), 1e-9);

    // One column left: a single sample per row is still enough; none gives the fallback.
    f.g.active_left = 17;
    EXPECT_NE(dual_iso_black_noise(f.g, f.s.data()), 8);
    f.g.active_left = 16;
    EXPECT_EQ(dual_iso_black_noise(f.g, f.s.data()), 8);
}

}  // namespace
