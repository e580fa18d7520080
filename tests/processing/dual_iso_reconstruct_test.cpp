/*
 * Runs dual_iso_full on synthetic frames whose true scene is known and checks the samples, the
 * header record and the printed report together. make_dual_iso_frame turns a recipe into samples
 * plus truth, record_of builds the matching record, and run_full works on copies of both so that
 * the input stays available for comparison. Accepted frames are judged by their error in EV
 * against the truth, refused ones by being handed back unchanged, with the focus-pixel repair as
 * the one exception. The allocation-failure switch and the focus-pixel map directory live outside
 * the fixtures, so a test that sets them must reset them before the next run.
 */
#include "processing/dual_iso/reconstruct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "processing/corrections.h"
#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/focus_pixels.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"
#include "support/dual_iso_frame.h"
#include "support/clip_writer.h"
#include "support/dual_iso_scenes.h"
#include "support/temp_dir.h"

namespace {

using corvex::test::dual_iso_frame;
using corvex::test::dual_iso_recipe;
using corvex::test::make_dual_iso_frame;

// Values for the method argument of dual_iso_full: 0 selects the edge-directed interpolation, 1
// the mean23 one.
constexpr int MEAN23 = 1, AMAZE = 0;

dual_iso_recipe natural_recipe() { return corvex::test::natural_dual_iso_recipe(); }

// Clears the whole record with memset rather than member by member, because the refusal tests
// compare records with memcmp and stray bytes would count as differences. The camera model stays
// 0; a test that needs a focus-pixel map sets its own.
frame_headers record_of(const dual_iso_frame& f) {
    frame_headers h;
    std::memset(&h, 0, sizeof h);
    h.rawi.width = uint16_t(f.width);
    h.rawi.height = uint16_t(f.height);
    h.rawi.raw_info.raw_width = f.width;
    h.rawi.raw_info.raw_height = f.height;
    h.rawi.raw_info.black_level = f.black;
    h.rawi.raw_info.white_level = f.white;
    h.rawi.raw_info.active_bottom = f.height;
    h.rawi.raw_info.active_right = f.width;
    return h;
}

// State after one call: the record and the frame are the copies the call worked on, and the text
// is everything it printed to stdout.
struct run_result {
    int result;
    frame_headers hdr;
    std::vector<uint16_t> frame;
    std::string out;
};

// hdr_in is ignored unless use_given_hdr is true; otherwise the record is derived from the frame.
// Stdout is captured around the call, and GoogleTest allows one such capture at a time, so this
// helper must not be run from several threads at once.
run_result run_full(const dual_iso_frame& f, int method = MEAN23, int fullres = 1, int chroma = 0,
                    frame_headers hdr_in = {}, bool use_given_hdr = false, int alias_map = 1) {
    run_result r{0, use_given_hdr ? hdr_in : record_of(f), f.samples, ""};
    testing::internal::CaptureStdout();
    r.result = dual_iso_full(&r.hdr, r.frame.data(), method, fullres, alias_map, chroma);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Output against the writer's truth, in EV, away from a 16-pixel border and
// where the scene lies 64 units or more above black.
struct accuracy {
    double worst_ev = 0;
    // Both stay -1 when no checked pixel has an error above zero, so they are valid indices only
    // once worst_ev is positive.
    int worst_x = -1, worst_y = -1;
    int checked = 0, clipped_checked = 0;
};

// Keeps the single worst pixel instead of a mean, so one bad pixel is enough to fail a caller's
// limit, and records where it was for the failure message.
accuracy measure(const dual_iso_frame& f, const std::vector<uint16_t>& out, int first_row = 0) {
    accuracy a;
    for (int y = std::max(16, first_row); y < f.height - 16; y++)
        for (int x = 16; x < f.width - 16; x++) {
            const size_t i = f.at(x, y);
            if (f.level[i] < 64) continue;
            // Output and truth are both on the fourfold scale, so black is 4 * f.black there. With
            // black 2048, an output of 12192 against a truth of 12288 gives 4000 against 4096, an
            // error of about 0.034 EV.
            const double got = out[i] - 4.0 * f.black, want = f.truth[i] - 4.0 * f.black;
            // An output at or below black has no logarithm; 99 stands in for it and exceeds every
            // limit used here.
            const double ev = got > 0 ? std::fabs(std::log2(got / want)) : 99;
            if (ev > a.worst_ev) {
                a.worst_ev = ev;
                a.worst_x = x;
                a.worst_y = y;
            }
            a.checked++;
            if (f.clipped[i]) a.clipped_checked++;
        }
    return a;
}

// Regular expressions for the mean23 report with chroma smoothing and the alias map on, in
// printing order. Each must match a whole line, so the column padding counts too. Parentheses,
// dots and plus signs that are meant literally need the double backslash.
const char* const kGoldenLines[] = {
    "ISO pattern     : BBdd RGGB",
    "White levels    : [0-9]+ [0-9]+",
    "Noise levels    : 8\\.00 8\\.00 8\\.00 8\\.00 \\(14-bit\\)",
    "ISO difference  : [0-9]+\\.[0-9][0-9] EV \\([0-9]+\\)",
    "Black delta     : -?[0-9]+\\.[0-9][0-9]",
    "Dynamic range   : [0-9]+\\.[0-9][0-9] \\(\\+\\) [0-9]+\\.[0-9][0-9] => [0-9]+\\.[0-9][0-9] EV \\(in theory\\)",
    "Interpolation   : mean23",
    "Full-res reconstruction\\.\\.\\.",
    "ISO overlap     : [0-9]+\\.[0-9] EV \\(approx\\)",
    "Half-res blending\\.\\.\\.",
    "Chroma smoothing\\.\\.\\.",
    "Building alias map\\.\\.\\.",
    "Filtering alias map\\.\\.\\.",
    "Smoothing alias map\\.\\.\\.",
    "Final blending\\.\\.\\.",
    "Noise level     : 8\\.00 \\(20-bit\\), ideally 8\\.00",
    "Dynamic range   : [0-9]+\\.[0-9][0-9] EV \\(cooked\\)",
};

// Splits at newlines and marks a last line that lacks one, so an unterminated report cannot match:
// "a\nb" becomes "a" and "b<no newline>". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start) + "<no newline>");
    return lines;
}

// The edge-directed interpolation's lines, in place of the mean23 line.
const char* const kEdgeLines[] = {
    "AMaZE interpolation \\.\\.\\.",
    "Amaze took [0-9]+\\.[0-9][0-9] s",
    "Edge-directed interpolation\\.\\.\\.",
    "Semi-overexposed: [0-9]+\\.[0-9][0-9]%",
    "Deep shadows    : [0-9]+\\.[0-9][0-9]%",
};

// The expected report is assembled for each combination from the 17 golden lines. Without chroma
// smoothing one line drops out, and the edge-directed method replaces one line with five, so the
// four runs expect 20, 21, 16 and 17 lines.
TEST(DualIsoFull, ReconstructsTheSceneWithEveryLineInOrder) {
    const dual_iso_frame f = make_dual_iso_frame(natural_recipe());
    for (int method : {AMAZE, MEAN23}) {
        for (int chroma : {0, 5}) {
            SCOPED_TRACE(method == AMAZE ? "edge-directed" : "mean23");
            const run_result r = run_full(f, method, 1, chroma);
            ASSERT_EQ(r.result, 1) << r.out;
            // On success the levels in the record move to the output scale together with the
            // samples: 2048 becomes 8192 and 15000 becomes 60000, which still fits 16 bits.
            EXPECT_EQ(r.hdr.rawi.raw_info.black_level, 4 * 2048);
            EXPECT_EQ(r.hdr.rawi.raw_info.white_level, 4 * 15000);
            std::vector<std::string> expected;
            for (const char* l : kGoldenLines) {
                if (chroma == 0 && std::strcmp(l, "Chroma smoothing\\.\\.\\.") == 0) continue;
                if (method == AMAZE && std::strcmp(l, "Interpolation   : mean23") == 0) {
                    expected.insert(expected.end(), std::begin(kEdgeLines), std::end(kEdgeLines));
                    continue;
                }
                expected.push_back(l);
            }
            const std::vector<std::string> got = lines_of(r.out);
            // Must be fatal: the loop below indexes expected by the position in got.
            ASSERT_EQ(got.size(), expected.size()) << r.out;
            for (size_t i = 0; i < got.size(); i++) EXPECT_THAT(got[i], testing::MatchesRegex(expected[i])) << i;

            const accuracy a = measure(f, r.frame);
            // The message indexes the frame with worst_x and worst_y, which is fine because it is
            // evaluated only on failure, when worst_ev is at least 0.1 and the position has
            // therefore been set.
            EXPECT_LT(a.worst_ev, 0.1) << "chroma " << chroma << " at " << a.worst_x << "," << a.worst_y << " level "
                                       << f.level[f.at(a.worst_x, a.worst_y)] << " clipped "
                                       << int(f.clipped[f.at(a.worst_x, a.worst_y)]) << " got "
                                       << r.frame[f.at(a.worst_x, a.worst_y)] << " want "
                                       << f.truth[f.at(a.worst_x, a.worst_y)];
            // Guards the accuracy check itself. Without enough clipped pixels among those
            // measured, the limit above would say little about places where a bright row has lost
            // its value.
            EXPECT_GT(a.clipped_checked, 300);  // the bright rows clipped in the brightest corner
        }
    }
}

// Bright-row and dark-row means of a flat patch agree: no line-pair striping.
TEST(DualIsoFull, AFlatPatchShowsNoLinePairStriping) {
    for (int method : {AMAZE, MEAN23})
        for (double level : {150.0, 900.0, 2500.0}) {  // below, around and above the bright rows' clip
            const dual_iso_recipe s = corvex::test::natural_dual_iso_recipe_with_patches({{16, 16, 48, level}});
            const dual_iso_frame f = make_dual_iso_frame(s);
            const run_result r = run_full(f, method, 1, 5);
            ASSERT_EQ(r.result, 1) << r.out;
            double sum[2] = {0, 0};
            int count[2] = {0, 0};
            for (int y = 20; y < 60; y++)
                for (int x = 20; x < 60; x++) {
                    // Averages a single colour index, so a different mix of colours on bright and
                    // dark rows cannot pass for striping or hide it.
                    if (corvex::test::dual_iso_colour(s, x, y) != 1) continue;
                    const int b = f.bright_row(y) ? 1 : 0;
                    sum[b] += r.frame[f.at(x, y)] - 4.0 * f.black;
                    count[b]++;
                }
            const double dark_mean = sum[0] / count[0], bright_mean = sum[1] / count[1];
            // Comparing the two means with each other, not with the truth, isolates striping: an
            // error common to both kinds of row cancels in the ratio. Means of 3600 and 3650 would
            // fail, at a ratio of about 1.014.
            EXPECT_NEAR(bright_mean / dark_mean, 1.0, 0.01)
                << "method " << method << " level " << level << ": " << bright_mean << " " << dark_mean;
        }
}

// A sharp slanted edge where the bright rows clip: the dark rows alone hold
// it, and interpolating them along the edge keeps it straighter than the
// vertical mean.
TEST(DualIsoFull, EdgeDirectedInterpolationFollowsASlantedEdgeInClippedBrightRows) {
    const corvex::test::slanted_edge edge{120, 40, 96, 3000, 10000};
    for (int chroma : {0, 5}) {
        const dual_iso_frame f = make_dual_iso_frame(corvex::test::natural_dual_iso_recipe_with_slanted_edge(edge));
        const run_result amaze = run_full(f, AMAZE, 1, chroma), mean23 = run_full(f, MEAN23, 1, chroma);
        ASSERT_EQ(amaze.result, 1) << amaze.out;
        ASSERT_EQ(mean23.result, 1) << mean23.out;
        const double e_amaze = corvex::test::slanted_edge_error(f, amaze.frame, edge);
        const double e_mean23 = corvex::test::slanted_edge_error(f, mean23.frame, edge);
        std::printf("slanted edge, chroma %d: mean error %.4f EV edge-directed, %.4f EV mean23\n", chroma, e_amaze,
                    e_mean23);
        // The limit is relative to the other method on the same frame. If mean23 errs by 0.040 EV,
        // the edge-directed result has to stay below 0.030 EV.
        EXPECT_LT(e_amaze, 0.75 * e_mean23) << "chroma " << chroma;
    }
}

// Fine detail down the columns in the shadows, where the final blend takes
// the half-resolution image, which cannot hold it: the alias map hands those
// pixels to the full-resolution image, so the frame keeps the detail.
TEST(DualIsoFull, TheAliasMapKeepsDetailTheHalfResolutionImageLoses) {
    dual_iso_recipe s = natural_recipe();
    // The original scene is copied before s.scene is replaced, and the new function holds that
    // copy; calling s.scene from inside it would make it call itself.
    const auto natural = s.scene;
    s.scene = [natural](int x, int y) {
        if (x < 64 || x >= 192 || y < 48 || y >= 144) return natural(x, y);
        // A wave down the columns with a period of five rows. At whole rows it runs from about 30
        // to 110 units, and it does not vary along a row.
        return 70 * (1 + 0.6 * std::sin(2 * M_PI * y / 5.0));
    };
    const dual_iso_frame f = make_dual_iso_frame(s);
    for (int method : {AMAZE, MEAN23}) {
        double error[2] = {0, 0};
        for (int alias : {0, 1}) {
            const run_result r = run_full(f, method, 1, 5, {}, false, alias);
            ASSERT_EQ(r.result, 1) << r.out;
            // Shows that the alias_map argument took effect: the step is reported exactly when it
            // was asked for.
            EXPECT_EQ(r.out.find("Building alias map...\n") != std::string::npos, alias == 1);
            int n = 0;
            // The measured window stays eight pixels inside the striped area on every side, so the
            // transition to the natural scene does not enter the mean.
            for (int y = 56; y < 136; y++)
                for (int x = 72; x < 184; x++, n++)
                    error[alias] += std::fabs(std::log2((r.frame[f.at(x, y)] - 4.0 * f.black) /
                                                        (f.truth[f.at(x, y)] - 4.0 * f.black)));
            error[alias] /= n;
        }
        std::printf("striped detail, method %d: mean error %.4f EV with the alias map, %.4f EV without\n", method,
                    error[1], error[0]);
        EXPECT_LT(error[1], 0.75 * error[0]) << method;
    }
}

// Each case expects result 0, an unchanged record and frame, and a particular report. The report
// tells how far the call got: an empty pattern means it refused before printing anything, while
// the others end with the line naming the reason.
TEST(DualIsoFull, FramesItCannotReconstructAreLeftAsTheyCame) {
    struct Case {
        const char* what;
        dual_iso_recipe recipe;
        int method;
        const char* out;  // a regular expression
        bool zero_samples = false;  // what a frame that failed to decode holds
    };
    // Starts from a default recipe and applies the edit, so each case below spells out only what
    // sets it apart.
    auto recipe = [](auto edit) {
        dual_iso_recipe s;
        edit(s);
        return s;
    };
    const Case cases[] = {
        {"flat", recipe([](dual_iso_recipe& s) { s.scene = [](int, int) { return 3000.0; }; s.gain = 1; }), MEAN23, ""},
        {"zeros", recipe([](dual_iso_recipe& s) { s.scene = [](int, int) { return 0.0; }; s.black = 0; }), MEAN23, ""},
        {"zeros, black 2048", dual_iso_recipe{}, MEAN23, "", true},
        {"equal spreads",
         recipe([](dual_iso_recipe& s) {
             s.gain = 1;
             // y / 4 is constant within each group of four rows, so all four row positions of the
             // pattern see the same values. With a gain of 1 nothing tells bright rows from dark
             // ones, hence the "dddd" in the expected report.
             s.scene = [](int x, int y) { return 100.0 + 37 * ((x / 2) % 7) + 11 * ((y / 4) % 5); };
         }),
         MEAN23, "ISO pattern     : dddd RGGB\nBright/dark detection error\n"},
        {"BdBd", recipe([](dual_iso_recipe& s) { s.pattern = "BdBd"; }), MEAN23,
         // Rows of alternating exposure make the two green sites differ, so the
         // frame reads as starting with a green-blue row.
         "ISO pattern     : dBdB GBRG\nInterlacing method not supported\n"},
        {"gain 1.1", recipe([](dual_iso_recipe& s) { s.gain = 1.1; s.noise = 2; }), MEAN23,
         "ISO pattern     : BBdd RGGB\n(.|\n)*Doesn't look like interlaced ISO\n"},
        {"black 12000, dark scene",
         recipe([](dual_iso_recipe& s) {
             s.black = 12000;
             s.white = 16383;
             s.high = 90;
         }),
         MEAN23, "(.|\n)*Doesn't look like interlaced ISO\n"},
        {"negative black", recipe([](dual_iso_recipe& s) { s.black = -16; }), MEAN23, ""},
        {"width 4", recipe([](dual_iso_recipe& s) { s.width = 4; }), MEAN23, ""},
        {"height 6", recipe([](dual_iso_recipe& s) { s.height = 6; }), MEAN23, ""},
        // The demosaic and the direction search need 33 rows and columns.
        {"edge-directed, width 32", recipe([](dual_iso_recipe& s) { s.width = 32; }), AMAZE, ""},
        {"edge-directed, height 32", recipe([](dual_iso_recipe& s) { s.height = 32; }), AMAZE, ""},
        {"edge-directed, green-blue height 33", recipe([](dual_iso_recipe& s) {
             // The first row of a green-blue frame is not reconstructed, as the green-blue test
             // below checks, so a height of 33 leaves 32 rows, one short of the minimum.
             s.height = 33;
             s.gbrg = true;
         }),
         AMAZE, ""},
    };
    for (const Case& c : cases) {
        dual_iso_frame f = make_dual_iso_frame(c.recipe);
        // Overwrites the samples after the frame is made, so the record still carries the recipe's
        // black level while every sample is 0.
        if (c.zero_samples) f.samples.assign(f.samples.size(), 0);
        const frame_headers before = record_of(f);
        const run_result r = run_full(f, c.method);
        EXPECT_EQ(r.result, 0) << c.what;
        EXPECT_EQ(std::memcmp(&r.hdr, &before, sizeof before), 0) << c.what;
        EXPECT_EQ(r.frame, f.samples) << c.what;  // no focus-pixel map here, so nothing repaired
        EXPECT_THAT(r.out, testing::MatchesRegex(c.out)) << c.what;
    }
}

// Once the detection has passed, focus pixels are repaired along their rows
// (within one exposure) even when a later step refuses the frame; a frame
// refused before the detection is left untouched.
TEST(DualIsoFull, ARefusalAfterTheDetectionKeepsTheRowWiseFocusRepair) {
    // Covers both sides of the detection. A gain of 1.1 gets past it and is refused later, so the
    // mapped pixel comes back repaired; a negative black level is refused earlier, so it keeps its
    // value.
    corvex::test::temp_dir dir;
    constexpr uint32_t kModel = 0x7e57d150;
    const int x = 100, y = 50;
    struct Case {
        const char* what;
        dual_iso_recipe recipe;
        bool repaired;
    };
    dual_iso_recipe gain_1_1 = natural_recipe(), negative_black = natural_recipe();
    gain_1_1.gain = 1.1;
    negative_black.black = -16;
    for (const Case& c : {Case{"gain 1.1", gain_1_1, true}, Case{"negative black", negative_black, false}}) {
        dual_iso_frame f = make_dual_iso_frame(c.recipe);
        char name[64];
        // The map is looked up by camera model in hex and frame size, so the name has to agree
        // with the record passed below. The file's one entry, "100 50", must stay in step with x
        // and y.
        std::snprintf(name, sizeof name, "%x_%dx%d.fpm", kModel, f.width, f.height);
        corvex::test::write_file(dir.file(name), corvex::test::bytes{'1', '0', '0', ' ', '5', '0', '\n'});
        focus_pixels_set_map_dir(dir.path().c_str());
        // Drops maps already loaded, so the call reads the file just written. The same call after
        // the run keeps this map from reaching later tests.
        free_focus_pixel_maps();
        // Above the white level of 15000, so the pixel stands out from its neighbours and a repair
        // is bound to change it.
        f.samples[f.at(x, y)] = 16000;
        frame_headers h = record_of(f);
        h.idnt.camera_model = kModel;
        // The record has to be passed in, since the one run_full would build has camera model 0
        // and would not find the map.
        const run_result r = run_full(f, MEAN23, 1, 0, h, true);
        free_focus_pixel_maps();
        focus_pixels_set_map_dir(nullptr);
        EXPECT_EQ(r.result, 0) << c.what;
        EXPECT_EQ(std::memcmp(&r.hdr, &h, sizeof h), 0) << c.what;
        // Puts the planted value back in a copy, so the comparison demands that every other pixel
        // is untouched whether or not this one was repaired.
        std::vector<uint16_t> others = r.frame;
        others[f.at(x, y)] = 16000;
        EXPECT_TRUE(others == f.samples) << c.what;
        EXPECT_EQ(r.frame[f.at(x, y)] != 16000, c.repaired) << c.what;
    }
}

TEST(DualIsoFull, AGreenBlueFrameKeepsItsFirstRowOnTheOldScale) {
    dual_iso_recipe s = natural_recipe();
    s.gbrg = true;
    const dual_iso_frame f = make_dual_iso_frame(s);
    for (int method : {AMAZE, MEAN23}) {
        const run_result r = run_full(f, method);
        ASSERT_EQ(r.result, 1) << r.out;
        EXPECT_THAT(r.out, testing::StartsWith("ISO pattern     : "));
        EXPECT_THAT(r.out, testing::HasSubstr(" GBRG\n"));
        // The first row must equal the input exactly: a sample of 3000 stays 3000 there, while the
        // same level in the rows below comes out near 12000.
        EXPECT_TRUE(std::equal(f.samples.begin(), f.samples.begin() + f.width, r.frame.begin()));
        EXPECT_LT(measure(f, r.frame, 1).worst_ev, 0.1) << method;
    }
}

// With fullres 0 the full-resolution step must not be reported, yet the result has to meet the
// same 0.1 EV limit as the complete reconstruction.
TEST(DualIsoFull, WithoutFullResolutionTheHalfResolutionImageIsTheResult) {
    const dual_iso_frame f = make_dual_iso_frame(natural_recipe());
    const run_result r = run_full(f, MEAN23, 0, 5);
    ASSERT_EQ(r.result, 1) << r.out;
    EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("Full-res")));
    // Nothing is pulled toward 0: the frame stays as close to the scene.
    EXPECT_LT(measure(f, r.frame).worst_ev, 0.1);
}

TEST(DualIsoFull, MemoryThatCannotBeHadLeavesFrameAndRecordAsTheyCame) {
    const dual_iso_frame f = make_dual_iso_frame(natural_recipe());
    const frame_headers before = record_of(f);
    for (int method : {AMAZE, MEAN23}) {
        scratch_fail_allocations(true);
        const run_result r = run_full(f, method);
        // Switched off before any check, so that a failing expectation cannot leave later
        // allocations failing.
        scratch_fail_allocations(false);
        EXPECT_EQ(r.result, 0);
        EXPECT_THAT(r.out, testing::EndsWith("Not enough memory for the dual ISO reconstruction\n"));
        EXPECT_EQ(std::memcmp(&r.hdr, &before, sizeof before), 0);
        EXPECT_EQ(r.frame, f.samples);
    }
}

// Memory that runs out part-way, also inside the edge-directed interpolation
// after the exposures were matched, still leaves frame and record untouched.
TEST(DualIsoFull, MemoryRunningOutAtAnyAllocationLeavesFrameAndRecordAsTheyCame) {
    const dual_iso_frame f = make_dual_iso_frame(natural_recipe());
    const frame_headers before = record_of(f);
    for (int method : {AMAZE, MEAN23}) {
        bool failed_after_matching = false, succeeded = false;
        // Run number n lets n allocations succeed and fails the next, which moves the failure one
        // step further each time until a run completes. The bound of 16 must exceed the number of
        // allocations in a full run, or succeeded stays false and the test fails.
        for (long successes = 0; successes < 16 && !succeeded; successes++) {
            scratch_fail_allocations_after(successes);
            const run_result r = run_full(f, method, 1, 5);
            scratch_fail_allocations(false);
            if (r.result == 1) {
                succeeded = true;
                continue;
            }
            EXPECT_EQ(std::memcmp(&r.hdr, &before, sizeof before), 0) << method << " " << successes;
            EXPECT_TRUE(r.frame == f.samples) << method << " " << successes;
            // This line is printed once the exposures are matched and before the interpolation, so
            // finding it in a refused run places the failure after the matching.
            failed_after_matching |= r.out.find("Dynamic range   : ") != std::string::npos;
        }
        EXPECT_TRUE(succeeded) << method;
        // Also fixes where memory is taken: mean23 must have made all its allocations before that
        // line, while the edge-directed method must still make some after it. Moving an allocation
        // across that point changes the outcome here.
        EXPECT_EQ(failed_after_matching, method == AMAZE) << method;
    }
}

TEST(DualIsoFull, WorkingMemoryIsAboutThirtyTwoBytesAPixel) {
    // Chroma smoothing, full resolution and the alias map on, the largest case.
    for (auto [w, h] : {std::pair{1920, 1080}, {5760, 3240}}) {
        // For 1920 x 1080, or 2,073,600 pixels, the limits below allow roughly 70.5 to 78.8
        // million bytes. The larger size checks that the need grows in proportion to the pixel
        // count.
        const double per_pixel = double(dual_iso_working_bytes(w, h, 1, 1, 5)) / (double(w) * h);
        EXPECT_GT(per_pixel, 34) << w;
        EXPECT_LT(per_pixel, 38) << w;
    }
    EXPECT_EQ(dual_iso_working_bytes(0, 10, 1, 1, 5), 0u);
}

// Into the working scale only the low 14 bits count; back out, a sixteenth of
// the value read as unsigned, a half rounding up, limited to 16 bits.
TEST(DualIsoFull, WorkingScaleConversionsKeepFourteenBitsAndRoundHalfUp) {
    raw_format g{};
    g.raw_width = g.pitch = g.active_right = 4;
    g.raw_height = g.active_bottom = 2;
    // The working scale is 64 times the sample. 0xFFFF loses its top two bits and ends up like
    // 0x3FFF, 0x4001 counts as 1 and gives 64, and 0x8000 has no low bits left and gives 0.
    const std::vector<uint16_t> samples = {0, 1, 0x3FFF, 0xFFFF, 0x4001, 2048, 15000, 0x8000};
    int32_t* working = dual_iso_to_20bit(g, samples.data());
    ASSERT_NE(working, nullptr);
    EXPECT_EQ(std::vector<int32_t>(working, working + 8),
              (std::vector<int32_t>{0, 64, 0xFFFC0, 0xFFFC0, 64, 2048 * 64, 15000 * 64, 0}));
    // The caller owns the returned buffer and releases it with free.
    std::free(working);

    // 8 is exactly half a step and rounds up to 1, while 7 gives 0; 24 gives 2 and 23 gives 1.
    // 0xFFFFF would round to 65536 and is held at 65535, and -1 read as unsigned is huge and ends
    // there too. Black at 2048 * 64 returns as 4 * 2048, the fourfold output scale.
    const std::vector<int32_t> values = {0xFFFFF, 8, 7, 24, 23, 0, -1, 2048 * 64};
    // Prefilled with a value that is not among the expected results, so an element the conversion
    // skips would show.
    std::vector<uint16_t> out(8, 1234);
    dual_iso_to_16bit(g, out.data(), values.data());
    EXPECT_EQ(out, (std::vector<uint16_t>{65535, 1, 0, 2, 1, 0, 65535, 4 * 2048}));
}

// Folds in each sample's low byte, then its high byte, so the hash depends on sample order as well
// as on values. Hashes are only compared with each other within a test; none is stored as a
// reference.
uint64_t fnv1a(const std::vector<uint16_t>& v) {
    uint64_t h = 1469598103934665603ull;
    for (uint16_t x : v) {
        h = (h ^ (x & 0xFF)) * 1099511628211ull;
        h = (h ^ (x >> 8)) * 1099511628211ull;
    }
    return h;
}

TEST(DualIsoFull, ResultDoesNotDependOnThePoolsThreads) {
    dual_iso_recipe s;
    s.width = 400;
    s.height = 300;
    s.noise = 3;
    const dual_iso_frame f = make_dual_iso_frame(s);
    for (int method : {AMAZE, MEAN23}) {
        std::vector<uint64_t> hashes;
        // 0 means that no limit object is created and the pool runs as it is. With 1 or 2 the
        // limit lives until the end of the iteration, so it covers the run.
        for (int threads : {1, 2, 0}) {
            std::unique_ptr<corvex::frame_pool_thread_limit> limit;
            if (threads > 0) limit = std::make_unique<corvex::frame_pool_thread_limit>(threads);
            const run_result r = run_full(f, method, 1, 5);
            ASSERT_EQ(r.result, 1);
            hashes.push_back(fnv1a(r.frame));
        }
        EXPECT_EQ(hashes[0], hashes[1]) << method;
        EXPECT_EQ(hashes[0], hashes[2]) << method;
    }
}

TEST(DualIsoFull, ConcurrentFramesOfTwoBlackLevelsMatchASequentialRun) {
    dual_iso_recipe a, b;
    a.noise = b.noise = 2;
    b.black = 1024;
    b.seed = 9;
    const dual_iso_frame fa = make_dual_iso_frame(a), fb = make_dual_iso_frame(b);
    for (int method : {AMAZE, MEAN23}) {
        // The references come from runs made one after the other before any thread starts.
        const std::vector<uint16_t> want_a = run_full(fa, method, 1, 5).frame,
                                    want_b = run_full(fb, method, 1, 5).frame;
        // Without this, two refusals would also agree, since a refused frame equals its input.
        ASSERT_NE(want_a, fa.samples);
        // Sized before the threads start, so each one writes to its own elements and the outer
        // vector never reallocates under them.
        std::vector<std::vector<uint16_t>> got(8);
        // One capture spans all the threads, which is why they call dual_iso_full directly and not
        // through run_full.
        testing::internal::CaptureStdout();
        {
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; t++)
                threads.emplace_back([&, t] {
                    // Thread t handles frames t and t + 4. Both have the same parity, so threads 0
                    // and 2 work on fa and threads 1 and 3 on fb, which keeps both black levels in
                    // play at once.
                    for (int k = t; k < 8; k += 4) {
                        const dual_iso_frame& f = k % 2 ? fb : fa;
                        frame_headers h = record_of(f);
                        got[size_t(k)] = f.samples;
                        dual_iso_full(&h, got[size_t(k)].data(), method, 1, 1, 5);
                    }
                });
            // Joining first makes the writes to got visible here and ensures nothing still prints
            // when the capture ends.
            for (auto& t : threads) t.join();
        }
        testing::internal::GetCapturedStdout();
        EXPECT_LE(dual_iso_peak_reconstructions(), DUAL_ISO_CONCURRENT_RECONSTRUCTIONS);
        for (int k = 0; k < 8; k++) EXPECT_TRUE(got[size_t(k)] == (k % 2 ? want_b : want_a)) << method << " " << k;
    }
}

}  // namespace
