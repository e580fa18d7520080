/*
 * Checks the edge-directed interpolation that estimates, for a dark and a bright image, the rows
 * that each exposure lacks. The first tests take the stages singly: stacking the rows by class,
 * undoing the halved greens, reading an EV along a direction, writing both images and searching a
 * direction per pixel. The later ones run the whole step on a smooth scene and check images,
 * printed lines, refusals, table rebuilds and threads. The four row flags link the stages: they
 * decide a row's class, its place in the stack and the side its estimate is read from.
 */
#include "processing/dual_iso/edge_interpolation.h"
#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The 14-bit black level times 64, which is 131072 on the 20-bit scale. White levels are scaled
// the same way.
constexpr int kBlack = 2048 * 64;

// The four legal bright-row patterns (phases 0..3).
const int kPatterns[4][4] = {{1, 1, 0, 0}, {0, 1, 1, 0}, {0, 0, 1, 1}, {1, 0, 0, 1}};

std::string pattern_name(const int* f) {
    std::string s;
    for (int i = 0; i < 4; i++) s += f[i] ? 'B' : 'd';
    return s;
}

// Each byte is XORed in before the multiplication, so the order of the bytes matters as well as
// their values. Passing an earlier result as h continues that hash, which lets hash_images cover
// two images with one number.
uint64_t fnv(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

TEST(EdgeStacking, EveryRowPlacedOnceWithItsParityAndTheClassesApart) {
    for (const auto& flags : kPatterns)
        for (int height : {33, 34, 35, 36, 37, 1080, 1079}) {
            SCOPED_TRACE(pattern_name(flags) + " H=" + std::to_string(height));
            std::vector<int> row_map(height, -1);
            const int rows = edge_stack_rows(flags, height, row_map.data());
            // The stack may be up to two rows taller than the frame, so some stacked rows can stay
            // without a source row.
            EXPECT_LE(rows, height + 2);
            std::set<int> used;
            int last_dark = -1, first_bright = rows;
            for (int y = 0; y < height; y++) {
                const int t = row_map[y];
                ASSERT_GE(t, 0);
                ASSERT_LT(t, rows);
                // A pixel's colour follows from the parities of its row and column, so an even row
                // has to land on an even row or its red and green samples would be read as green
                // and blue.
                EXPECT_EQ(t % 2, y % 2) << "row " << y;
                EXPECT_TRUE(used.insert(t).second) << "stacked row " << t << " twice";
                if (flags[y % 4])
                    first_bright = std::min(first_bright, t);
                else
                    last_dark = std::max(last_dark, t);
            }
            EXPECT_LT(last_dark, first_bright) << "dark and bright blocks overlap";
        }
}

TEST(EdgeStacking, RowsKeepTheirContentWithGreensHalvedAboutBlack) {
    const int width = 40, height = 35;
    const int* flags = kPatterns[1];
    std::vector<int32_t> frame(size_t(width) * height);
    std::mt19937 rng(7);
    // Values stay below 2^20, which a float holds exactly, so the results can be compared without
    // a tolerance. The fixed seed repeats the same frame on every run.
    for (auto& v : frame) v = int32_t(rng() % 0x100000);
    frame[1] = kBlack;           // green at black stays black
    frame[3] = kBlack - 3;       // below black: the halving truncates toward zero
    std::vector<int> row_map(height);
    const int rows = edge_stack_rows(flags, height, row_map.data());
    std::vector<float> stacked(size_t(rows) * width, 0.0f);
    edge_stack_frame(frame.data(), width, height, kBlack, row_map.data(), stacked.data());

    std::vector<bool> filled(rows, false);
    for (int y = 0; y < height; y++) {
        filled[row_map[y]] = true;
        for (int x = 0; x < width; x++) {
            const int32_t v = frame[size_t(y) * width + x];
            const bool green = (x % 2) != (y % 2);
            // The integer division comes before the conversion to float: kBlack - 3 gives -3 / 2 =
            // -1 and so kBlack - 1, where halving in float would give kBlack - 1.5.
            const float expected = float(green ? kBlack + (v - kBlack) / 2 : v);
            ASSERT_EQ(stacked[size_t(row_map[y]) * width + x], expected) << y << "," << x;
        }
    }
    EXPECT_EQ(stacked[size_t(row_map[0]) * width + 1], float(kBlack));
    EXPECT_EQ(stacked[size_t(row_map[0]) * width + 3], float(kBlack - 1));
    // Stacked rows without a source row must keep the zeros they were given.
    for (int t = 0; t < rows; t++) {
        if (filled[t]) continue;
        for (int x = 0; x < width; x++) EXPECT_EQ(stacked[size_t(t) * width + x], 0.0f);
    }
}

TEST(EdgeUndoHalving, GreenDoubledBackAndPlanesLimitedTo20Bits) {
    std::vector<float> r = {-5.0f, 0.0f, 2000000.0f, 1048575.0f, 77.5f};
    // 600000 doubled about black is 2 x 600000 - 131072 = 1068928, which is cut to 1048575. Values
    // below black are doubled as well, so kBlack - 10 becomes kBlack - 20, and NaN must come out
    // as 0. Red and blue are only limited: 77.5 passes unchanged.
    std::vector<float> g = {float(kBlack), float(kBlack + 100), 600000.0f, float(kBlack - 10), std::nanf("")};
    std::vector<float> b = r;
    edge_undo_halving(r.data(), g.data(), b.data(), 5, 1, kBlack);
    EXPECT_EQ(r, (std::vector<float>{0.0f, 0.0f, 1048575.0f, 1048575.0f, 77.5f}));
    EXPECT_EQ(b, r);
    EXPECT_EQ(g, (std::vector<float>{float(kBlack), float(kBlack + 200), 1048575.0f, float(kBlack - 20), 0.0f}));
}

// The step's tables for kBlack, built once for the tests.
struct tables {
    // Both vectors have their full size before the constructor body runs, since the builder gets
    // bare pointers to fill.
    std::vector<int32_t> raw2ev = std::vector<int32_t>(DUAL_ISO_RAW2EV_SIZE);
    std::vector<int32_t> ev2raw = std::vector<int32_t>(DUAL_ISO_EV2RAW_SIZE);
    tables() { dual_iso_build_tables(raw2ev.data(), ev2raw.data(), kBlack, 15000 * 64); }
    // Entry 0 belongs to the code DUAL_ISO_EV_MIN, so the code is shifted before indexing. There
    // is no range check: e must be a code the table covers.
    int32_t raw(int e) const { return ev2raw[e - DUAL_ISO_EV_MIN]; }
};
const tables& step_tables() {
    static const tables t;
    return t;
}

// A plane (in stacked rows) whose EV is linear in the frame row and column, the
// bright rows half an EV up: the estimate along d must be the other class's EV
// at the pixel, moved by the column offsets' own slant.
TEST(EdgeEv, RampLinearInEvGivesTheEvAtThePixel) {
    const tables& t = step_tables();
    const int width = 48, height = 37;
    // One EV is 32768 codes, so this is half an EV and e0 below is 10 EV.
    const int bright_offset = 16384;
    const int e0 = 10 * 32768, per_row = 900, per_col = 300;  // high enough that a raw unit is under one code
    for (const auto& flags : kPatterns) {
        SCOPED_TRACE(pattern_name(flags));
        std::vector<int> row_map(height);
        const int rows = edge_stack_rows(flags, height, row_map.data());
        std::vector<float> plane(size_t(rows) * width, 0.0f);
        // These pointers lead into plane, so it must not be resized from here on.
        std::vector<const float*> plane_rows(rows);
        for (int r = 0; r < rows; r++) plane_rows[r] = plane.data() + size_t(r) * width;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                plane[size_t(row_map[y]) * width + x] =
                    float(t.raw(e0 + per_row * y + per_col * x + (flags[y % 4] ? bright_offset : 0)));
        for (int y = 3; y < height - 3; y++) {
            const int s = edge_side(flags, y);
            for (int d = 0; d < edge_direction_count; d++) {
                const int x = 20;
                // Counts the column offset in entry 2 twice and the one in entry 4 once. On a
                // linear ramp a weighted mean of samples equals the ramp at the weighted mean
                // column; offsets of -1 and 2, for example, would give (2 - 2) / 3 = 0 and no
                // shift.
                const double slant = (edge_directions[d][4] + 2.0 * edge_directions[d][2]) / 3.0;
                // Read from the other class only: a dark pixel's estimate carries the bright offset.
                const double expected = e0 + per_row * y + per_col * (x + slant) + (flags[y % 4] ? 0 : bright_offset);
                const int got = dual_iso_edge_ev(plane_rows.data(), row_map.data(), d, x, y, s, t.raw2ev.data());
                // Three codes are less than a ten-thousandth of an EV, which leaves room for
                // rounding in the tables but not for a wrong row or column: those steps are 900
                // and 300 codes.
                EXPECT_NEAR(got, expected, 3) << "row " << y << " d " << d;
            }
        }
    }
}

// Interpolation from flat planes: the other image gets the planes' level back
// through the EV tables, the own image the frame, and rows and columns 0, 1,
// size-2 and size-1 stay for the border step.
TEST(EdgeInterpolate, OwnKeepsTheFrameOtherTakesThePlaneAndBordersStayUnwritten) {
    const tables& t = step_tables();
    const int width = 36, height = 34;
    for (const auto& flags : kPatterns) {
        SCOPED_TRACE(pattern_name(flags));
        std::vector<int> row_map(height);
        const int rows = edge_stack_rows(flags, height, row_map.data());
        const float level[3] = {400000.0f, 500000.0f, 300000.0f};  // red, green, blue
        std::vector<float> planes[3];
        std::vector<const float*> plane_rows[3];
        for (int k = 0; k < 3; k++) {
            planes[k].assign(size_t(rows) * width, level[k]);
            for (int r = 0; r < rows; r++) plane_rows[k].push_back(planes[k].data() + size_t(r) * width);
        }
        std::vector<int32_t> frame(size_t(width) * height);
        // Each pixel has a value of its own, so a copy from the wrong place fails the exact
        // comparison below.
        for (size_t i = 0; i < frame.size(); i++) frame[i] = int32_t(100000 + i);
        std::vector<uint8_t> directions(frame.size(), uint8_t(edge_vertical));
        directions[size_t(10) * width + 10] = 0;  // the far left direction still reads the flat planes
        directions[size_t(11) * width + 12] = 10;
        // -1 marks a pixel as unwritten; the frame and the plane levels are all positive.
        std::vector<int32_t> dark(frame.size(), -1), bright(frame.size(), -1);
        edge_interpolate(frame.data(), dark.data(), bright.data(), width, height, flags, directions.data(),
                         plane_rows[0].data(), plane_rows[1].data(), plane_rows[2].data(), row_map.data(),
                         t.raw2ev.data(), t.ev2raw.data());
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const size_t i = size_t(y) * width + x;
                if (y < 2 || y >= height - 2 || x < 2 || x >= width - 2) {
                    ASSERT_EQ(dark[i], -1);
                    ASSERT_EQ(bright[i], -1);
                    continue;
                }
                const bool is_bright = flags[y % 4];
                // Red sits on even rows and columns, blue on odd ones and green on the rest,
                // numbered in the order of level.
                const int colour = (y % 2 == 0 && x % 2 == 0) ? 0 : (y % 2 && x % 2) ? 2 : 1;
                // In a bright row the bright image must equal the frame exactly and the dark one
                // is the estimate; in a dark row the roles swap. The estimate passes through the
                // EV tables, so it gets a relative tolerance: 0.0002 of 400000 is 80.
                ASSERT_EQ(is_bright ? bright[i] : dark[i], frame[i]);
                ASSERT_NEAR(is_bright ? dark[i] : bright[i], level[colour], level[colour] * 0.0002) << y << "," << x;
            }
    }
}

// Grey EV image and frame for the search, with every pixel of the bright rows clipped.
struct search_fixture {
    int width, height;
    // Borrowed, not copied: the pattern has to outlive the fixture, which the entries of kPatterns
    // do.
    const int* flags;
    std::vector<int32_t> frame, grey_ev;
    std::vector<uint8_t> directions;
    // One weight for each 20-bit value. Tests lower entries to 0.8 or less to turn dark-row pixels
    // into deep shadows.
    std::vector<double> curve = std::vector<double>(1 << 20, 1.0);  // no deep shadows
    static constexpr int clip = 500000;

    // Bright rows sit exactly at clip, which already counts as clipped; clip - 1 does not. The
    // grey EV starts flat at 0 and is filled in by the tests.
    search_fixture(int w, int h, const int* f) : width(w), height(h), flags(f) {
        frame.resize(size_t(w) * h);
        grey_ev.assign(size_t(w) * h, 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) frame[size_t(y) * w + x] = flags[y % 4] ? clip : 100000;
    }
    // Resets the map to vertical first, so runs do not affect each other and a pixel that the
    // search skips reads as vertical.
    edge_search_counts run() {
        directions.assign(size_t(width) * height, uint8_t(edge_vertical));
        return edge_direction_search(frame.data(), grey_ev.data(), directions.data(), width, height, flags, clip,
                                     curve.data());
    }
    int dir(int y, int x) const { return directions[size_t(y) * width + x]; }
};

TEST(EdgeDirectionSearch, SlopeOfOneColumnPerRowGivesEightOrTwoByRowClass) {
    for (const auto& flags : kPatterns) {
        SCOPED_TRACE(pattern_name(flags));
        search_fixture f(64, 48, flags);
        // A high-contrast edge moving one column right per row down.
        for (int y = 0; y < f.height; y++)
            for (int x = 0; x < f.width; x++) f.grey_ev[size_t(y) * f.width + x] = x - y < 10 ? 0 : 300000;
        f.run();
        int checked = 0;
        for (int y = 5; y < f.height - 5; y++) {
            if (!flags[y % 4]) continue;
            const int s = edge_side(flags, y);
            const int x = y + 10;  // on the edge
            if (x < 5 || x > f.width - 6) continue;
            // Directions d and 10 - d mirror each other, so 8 and 2 are the same slope seen from
            // the two sides. The sign of edge_side tells which of them fits the row.
            EXPECT_EQ(f.dir(y, x), s > 0 ? 8 : 2) << "row " << y;
            checked++;
        }
        // Guards against a loop that checked next to nothing. Rows 5 to 42 hold 18 to 20 bright
        // rows, depending on the pattern.
        EXPECT_GT(checked, 10);
    }
}

TEST(EdgeDirectionSearch, FlatImageStaysVerticalAndBordersAreNeverSearched) {
    search_fixture f(50, 40, kPatterns[0]);
    for (auto& v : f.grey_ev) v = 123456;
    // Bright rows are counted as clipped or not and dark rows as deep shadow or not, so the four
    // counts add up to the searched area, here 30 x 40 = 1200.
    const edge_search_counts c = f.run();
    for (uint8_t d : f.directions) EXPECT_EQ(d, edge_vertical);
    // Rows 5..34 of 40, columns 5..44 of 50: half the rows bright, all clipped.
    EXPECT_EQ(c.semi_overexposed, 15 * 40);
    EXPECT_EQ(c.not_clipped, 0);
    EXPECT_EQ(c.deep_shadow, 0);
    EXPECT_EQ(c.not_in_shadow, 15 * 40);
}

TEST(EdgeDirectionSearch, NothingClippedAndNoShadowsSearchesNothing) {
    search_fixture f(40, 40, kPatterns[2]);
    // One unit below clip keeps the bright rows out of the search, and the curve of 1.0 keeps out
    // the dark ones. The noisy EV image would pull directions away from vertical if a search did
    // run.
    for (auto& v : f.frame) v = search_fixture::clip - 1;
    std::mt19937 rng(3);
    for (auto& v : f.grey_ev) v = int32_t(rng() % 400000);
    const edge_search_counts c = f.run();
    for (uint8_t d : f.directions) EXPECT_EQ(d, edge_vertical);
    EXPECT_EQ(c.semi_overexposed + c.deep_shadow, 0);
    EXPECT_EQ(c.not_clipped + c.not_in_shadow, 30 * 30);
}

// The sliding sums against the term-by-term score on noise, where every
// direction differs, with the columns that wrap into the neighbouring rows.
TEST(EdgeDirectionSearch, SlidingSumsPickTheSmallestTermByTermScoreLowerDirectionOnTies) {
    for (const auto& flags : kPatterns) {
        SCOPED_TRACE(pattern_name(flags));
        search_fixture f(45, 37, flags);
        std::mt19937 rng(11);
        // The cast comes before the subtraction because rng() is unsigned. The codes run from
        // -20000 to 39999, so negative EVs are covered too.
        for (auto& v : f.grey_ev) v = int32_t(rng() % 60000) - 20000;
        // Deep shadows everywhere in the dark rows too: curve at most 0.8.
        for (auto& c : f.curve) c = 0.8;
        // Columns mirrored about x = 20 make d and 10 - d tie there.
        for (int y = 0; y < f.height; y++)
            for (int j = 1; j <= 12; j++) f.grey_ev[size_t(y) * f.width + 20 + j] = f.grey_ev[size_t(y) * f.width + 20 - j];
        const edge_search_counts c = f.run();
        // Inside the border of five, 37 - 10 = 27 rows and 45 - 10 = 35 columns remain, and all of
        // them must have been searched.
        EXPECT_EQ(c.semi_overexposed + c.deep_shadow, 27 * 35);
        int ties = 0;
        for (int y = 0; y < f.height; y++)
            for (int x = 0; x < f.width; x++) {
                if (y < 5 || y > f.height - 6 || x < 5 || x > f.width - 6) {
                    ASSERT_EQ(f.dir(y, x), edge_vertical);
                    continue;
                }
                const int s = edge_side(flags, y);
                int32_t score[edge_direction_count];
                int best = 0;
                // The strict comparison keeps the first of several equal scores, so best follows
                // the rule that the lower direction wins.
                for (int d = 0; d < edge_direction_count; d++) {
                    score[d] = edge_direction_score(f.grey_ev.data(), f.width, d, x, y, s);
                    if (score[d] < score[best]) best = d;
                }
                for (int d = best + 1; d < edge_direction_count; d++) ties += score[d] == score[best];
                ASSERT_EQ(f.dir(y, x), best) << y << "," << x;
            }
        // Without a tie for the smallest score the rule would go untested, so at least one has to
        // occur.
        EXPECT_GT(ties, 0);
    }
}

TEST(EdgeDirectionSearch, SameDirectionsForAnyThreadCount) {
    search_fixture f(333, 201, kPatterns[3]);
    std::mt19937 rng(5);
    for (auto& v : f.grey_ev) v = int32_t(rng() % 300000);
    // Every third pixel is 0 and the others are clipped, which mixes searched and skipped pixels.
    // A 0 counts as not clipped in a bright row and, through the low curve entries, as a deep
    // shadow in a dark one.
    for (size_t i = 0; i < f.frame.size(); i++) f.frame[i] = (i % 3) ? search_fixture::clip : 0;
    for (size_t i = 0; i < f.curve.size(); i++) f.curve[i] = i < 50000 ? 0.1 : 1.0;
    std::vector<uint64_t> hashes;
    for (int threads : {1, 2, int(std::thread::hardware_concurrency())}) {
        corvex::frame_pool_thread_limit limit(threads);
        const edge_search_counts c = f.run();
        // The shift binds tighter than the XOR, so the two counts change separate halves of the
        // hash. A wrong count shows even if the directions agree.
        hashes.push_back(fnv(f.directions.data(), f.directions.size()) ^ uint64_t(c.semi_overexposed) ^
                         uint64_t(c.deep_shadow) << 32);
    }
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_EQ(hashes[0], hashes[2]);
}

}  // namespace

namespace {

// A matched 20-bit working frame (both classes on the dark scale) of a smooth
// scene with texture; level() is the scene above black in 20-bit units.
struct matched_frame {
    int width, height, black;
    const int* flags;
    std::vector<int32_t> frame;
    // Kept in double and without black, so it is free of the truncation that the frame values
    // undergo.
    std::vector<double> level;

    // ev_low: the scene's darkest level, in EV above one 14-bit unit (below about 6.9 are deep shadows).
    matched_frame(int w, int h, int blk, const int* f, double ev_low = 7.5)
        : width(w), height(h), black(blk), flags(f) {
        frame.resize(size_t(w) * h);
        level.resize(frame.size());
        // The factors lie at least 0.32 EV apart, more than the 0.1 EV that the demosaic test
        // allows, so swapped colours cannot pass there.
        const double chan[3] = {0.6, 1.0, 0.8};
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int colour = (y % 2 == 0 && x % 2 == 0) ? 0 : (y % 2 && x % 2) ? 2 : 1;
                // At the top left pixel the default ev is 7.5 and the colour red, so v = 64 x
                // 181.02 x 0.6 = 6951, and with kBlack the frame holds 138023. The diagonal adds
                // nearly 5 EV across the frame and the wave up to 0.3 either way.
                const double ev = ev_low + 5.0 * (x + y) / double(w + h) + 0.3 * std::sin(x / 9.0) * std::cos(y / 13.0);
                const double v = 64.0 * std::exp2(ev) * chan[colour];
                level[size_t(y) * w + x] = v;
                frame[size_t(y) * w + x] = int32_t(black + v);
            }
    }
};

struct edge_run {
    int result;
    std::vector<int32_t> dark, bright;
    std::string out;
};

// Pass capture as false when calls run on several threads: stdout is redirected for the whole
// process, and GoogleTest allows one capture at a time. The images start at zero, so a call that
// writes nothing leaves them zero.
edge_run run_edge(const matched_frame& f, int bright_clip, bool capture = true) {
    edge_run r{0, std::vector<int32_t>(f.frame.size(), 0), std::vector<int32_t>(f.frame.size(), 0), ""};
    raw_format g{};
    g.raw_width = g.pitch = g.active_right = f.width;
    g.raw_height = g.active_bottom = f.height;
    g.black_level = f.black;
    g.white_level = 15000 * 64;
    if (capture) testing::internal::CaptureStdout();
    r.result = dual_iso_interpolate_amaze_edge(g, f.frame.data(), r.dark.data(), r.bright.data(), f.black,
                                               15000 * 64, bright_clip, f.flags);
    if (capture) r.out = testing::internal::GetCapturedStdout();
    return r;
}

uint64_t hash_images(const edge_run& r) {
    return fnv(r.bright.data(), r.bright.size() * 4, fnv(r.dark.data(), r.dark.size() * 4));
}

TEST(EdgeInterpolation, ThroughTheDemosaicBothImagesFollowTheSceneAndTheLinesArePrinted) {
    for (const auto& flags : kPatterns) {
        SCOPED_TRACE(pattern_name(flags));
        const matched_frame f(192, 130, kBlack, flags);
        // Nothing clipped and no deep shadows: every direction stays vertical.
        const edge_run r = run_edge(f, 0xFFFFF);
        ASSERT_EQ(r.result, 1);
        // A pattern instead of fixed text, because the time taken differs from run to run.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("AMaZE interpolation \\.\\.\\.\nAmaze took [0-9]+\\.[0-9]{2} s\n"
                                                       "Edge-directed interpolation\\.\\.\\.\n"
                                                       "Semi-overexposed: 0\\.00%\nDeep shadows    : 0\\.00%\n")))
            << r.out;
        double worst = 0;
        for (int y = 8; y < f.height - 8; y++)
            for (int x = 8; x < f.width - 8; x++) {
                const size_t i = size_t(y) * f.width + x;
                const bool is_bright = flags[y % 4];
                EXPECT_EQ(is_bright ? r.bright[i] : r.dark[i], f.frame[i]);
                const double other = (is_bright ? r.dark[i] : r.bright[i]) - f.black;
                // The error is measured in EV, so it means the same at any brightness: 0.1 is a
                // factor of about 1.07.
                worst = std::max(worst, std::fabs(std::log2(other / f.level[i])));
            }
        EXPECT_LT(worst, 0.1);
        // The OR is zero only if all three values are. Row 0 of both images and row 1 of the dark
        // one must come back unwritten.
        for (int x = 0; x < f.width; x++) EXPECT_EQ(r.dark[x] | r.bright[x] | r.dark[f.width + x], 0);
    }
}

TEST(EdgeInterpolation, SmallFramesAndMissingMemoryAreRefusedWithTheImagesUntouched) {
    // A side of 32 is refused in either direction; the table test below runs with 64 x 48. The
    // empty output shows that the refusal precedes the first printed line.
    for (auto [w, h] : {std::pair{32, 64}, std::pair{64, 32}}) {
        const matched_frame f(w, h, kBlack, kPatterns[0]);
        const edge_run r = run_edge(f, 0xFFFFF);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, "");
        for (size_t i = 0; i < r.dark.size(); i++) ASSERT_EQ(r.dark[i] | r.bright[i], 0);
    }
    const matched_frame f(64, 64, kBlack, kPatterns[0]);
    // The switch goes back before the first check, so a failing assertion cannot leave allocations
    // failing for later tests.
    scratch_fail_allocations(true);
    const edge_run r = run_edge(f, 0xFFFFF);
    scratch_fail_allocations(false);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    for (size_t i = 0; i < r.dark.size(); i++) ASSERT_EQ(r.dark[i] | r.bright[i], 0);
}

// Clipped bright pixels and deep shadows searched: the images do not depend on
// the number of pool threads.
TEST(EdgeInterpolation, SameImagesForAnyThreadCount) {
    const matched_frame f(301, 167, kBlack, kPatterns[1], 5.0);
    // 600 units above black are about 9.2 EV. The scene climbs from 5 to nearly 10 EV, so its
    // bright end is clipped while its dark end lies in deep shadow.
    const int clip = kBlack + 64 * 600;
    std::vector<uint64_t> hashes;
    for (int threads : {1, 2, int(std::thread::hardware_concurrency())}) {
        corvex::frame_pool_thread_limit limit(threads);
        const edge_run r = run_edge(f, clip);
        ASSERT_EQ(r.result, 1);
        EXPECT_NE(r.out.find("Semi-overexposed: "), std::string::npos);
        // Both shares must be above zero, or the comparison between thread counts would say
        // nothing about the search.
        EXPECT_EQ(r.out.find("Semi-overexposed: 0.00%"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Deep shadows    : 0.00%"), std::string::npos) << r.out;
        hashes.push_back(hash_images(r));
    }
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_EQ(hashes[0], hashes[2]);
}

// The step keeps a table set of its own, rebuilt for a new black level only.
TEST(EdgeInterpolation, ItsOwnTablesAreRebuiltForANewBlackLevelOnly) {
    // Other tests in the same process may have built tables already, so the counts have to start
    // from a reset.
    dual_iso_reset_tables_for_tests();
    auto run = [](int black, int white) {
        const matched_frame f(64, 48, black, kPatterns[0]);
        std::vector<int32_t> dark(f.frame.size()), bright(f.frame.size());
        raw_format g{};
        g.raw_width = g.pitch = g.active_right = f.width;
        g.raw_height = g.active_bottom = f.height;
        testing::internal::CaptureStdout();
        EXPECT_EQ(dual_iso_interpolate_amaze_edge(g, f.frame.data(), dark.data(), bright.data(), black, white,
                                                  0xFFFFF, f.flags),
                  1);
        testing::internal::GetCapturedStdout();
        return dual_iso_table_builds(DUAL_ISO_TABLES_EDGE);
    };
    // Counts are totals since the reset: the first call builds, a new white level reuses the set,
    // and a black level one 14-bit unit higher builds again.
    EXPECT_EQ(run(kBlack, 15000 * 64), 1);
    EXPECT_EQ(run(kBlack, 12000 * 64), 1);
    EXPECT_EQ(run(kBlack + 64, 15000 * 64), 2);
    for (dual_iso_table_id other : {DUAL_ISO_TABLES_MEAN23, DUAL_ISO_TABLES_HALFRES, DUAL_ISO_TABLES_FINAL})
        EXPECT_EQ(dual_iso_table_builds(other), 0) << other;
}

// Four frames at once with two black levels: the demosaic, table and curve
// locks keep each frame's result what it is alone.
TEST(EdgeInterpolation, FourFramesAtOnceGiveTheirSequentialResults) {
    std::vector<matched_frame> frames;
    // Neighbouring frames differ in black level, so the threads compete for different tables.
    for (int i = 0; i < 4; i++) frames.emplace_back(160, 96, i % 2 ? kBlack : 1024 * 64, kPatterns[i], 5.0);
    std::vector<uint64_t> alone, together(4);
    testing::internal::CaptureStdout();
    for (const matched_frame& f : frames) alone.push_back(hash_images(run_edge(f, f.black + 64 * 600, false)));
    // The vector together already has its four elements, and each thread writes just its own, so
    // the results need no lock. The index is captured by value because the loop goes on changing
    // it.
    std::vector<std::thread> team;
    for (int i = 0; i < 4; i++)
        team.emplace_back([&, i] { together[i] = hash_images(run_edge(frames[i], frames[i].black + 64 * 600, false)); });
    for (std::thread& t : team) t.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(alone, together);
}

}  // namespace
