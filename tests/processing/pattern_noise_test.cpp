#include "processing/pattern_noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "processing/corrections.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"
#include "support/pattern_noise_reference.h"

namespace {

constexpr int WHITE = 16383;

uint32_t next(uint32_t& s) { return s = s * 1664525u + 1013904223u; }

// A flat field with uniform noise of +-amp: every window stays at its full size.
std::vector<uint16_t> flat_noise(int w, int h, int level, int amp, uint32_t seed = 7) {
    std::vector<uint16_t> f(size_t(w) * size_t(h));
    for (auto& v : f) v = uint16_t(level + int(next(seed) >> 16) % (2 * amp + 1) - amp);
    return f;
}

// Gradients, blocks with steps far above the edge threshold, clipped
// highlights and column and row offsets, over noise.
std::vector<uint16_t> textured(int w, int h, uint32_t seed = 11) {
    std::vector<uint16_t> f(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int v = 1200 + 9 * x + 5 * y;
            if ((x / 13 + y / 9) % 3 == 0) v += 1800;
            if (x % 17 == 3) v += 40;
            if (y % 11 == 5) v -= 25;
            if ((x * 7 + y * 3) % 97 == 0) v = WHITE;
            v += int(next(seed) >> 16) % 31 - 15;
            f[size_t(y) * w + x] = uint16_t(std::clamp(v, 0, WHITE));
        }
    return f;
}

double mean_of(const std::vector<uint16_t>& f, int w, int h, bool column, int index, int parity) {
    double sum = 0;
    int n = 0;
    const int len = column ? h : w;
    for (int i = parity; i < len; i += 2) {
        sum += column ? f[size_t(i) * w + index] : f[size_t(index) * w + i];
        n++;
    }
    return sum / n;
}

uint64_t fnv(const std::vector<uint16_t>& f) {
    uint64_t h = 1469598103934665603ull;
    for (uint16_t v : f) h = (h ^ v) * 1099511628211ull;
    return h;
}

struct Size {
    int w, h;
};

// The pooled sliding-window version gives exactly the literal one's bytes,
// for even and odd sizes, on flat noise (full windows) and on texture (windows
// cut by edges, masked highlights), at any number of pool threads.
TEST(PatternNoise, MatchesTheLiteralVersionForAnyThreadCount) {
    const Size sizes[] = {{64, 48}, {63, 47}, {66, 35}, {130, 98}, {4, 4}, {5, 9}, {257, 140}};
    const int all = int(std::max(2u, std::thread::hardware_concurrency()));
    for (const Size s : sizes)
        for (int content = 0; content < 2; content++) {
            const auto input = content ? textured(s.w, s.h) : flat_noise(s.w, s.h, 2000, 40);
            auto expected = input;
            corvex::test::reference_remove_pattern_noise(expected.data(), s.w, s.h, WHITE);
            for (int threads : {1, 2, all}) {
                corvex::frame_pool_thread_limit limit(threads);
                auto got = input;
                remove_pattern_noise(got.data(), s.w, s.h, WHITE);
                ASSERT_EQ(fnv(got), fnv(expected))
                    << s.w << "x" << s.h << (content ? " textured" : " flat") << ", " << threads << " threads";
            }
        }
}

TEST(PatternNoise, ColumnOffsetOnOnePlaneColumnIsRemoved) {
    constexpr int W = 64, H = 48, COL = 20;  // image column 20: plane 0 and plane 2, column 10
    auto f = flat_noise(W, H, 2000, 3);
    for (int y = 0; y < H; y += 2) f[size_t(y) * W + COL] += 20;  // plane 0 only
    testing::internal::CaptureStdout();
    remove_pattern_noise(f.data(), W, H, WHITE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fixing pattern noise...\n");
    const double neighbours = (mean_of(f, W, H, true, COL - 2, 0) + mean_of(f, W, H, true, COL + 2, 0)) / 2;
    EXPECT_NEAR(mean_of(f, W, H, true, COL, 0), neighbours, 1.0);
    EXPECT_NEAR(mean_of(f, W, H, true, COL, 1), 2000, 1.5) << "plane 2 of that column had no offset";
}

// The column pass leaves a row offset alone; only the pass over the transposed
// frame (not square, so swapped strides would show) removes it.
TEST(PatternNoise, RowOffsetIsCaughtByTheTransposedPass) {
    constexpr int W = 64, H = 48, ROW = 11;
    auto f = flat_noise(W, H, 2000, 3);
    for (int x = 0; x < W; x++) f[size_t(ROW) * W + x] += 20;
    auto columns_only = f;
    pattern_noise_scratch scratch;
    ASSERT_TRUE(scratch.allocate(W / 2, H / 2));
    pattern_noise_pass(columns_only.data(), W, H, WHITE, scratch);
    EXPECT_NEAR(mean_of(columns_only, W, H, false, ROW, 0), 2020, 1.5);
    remove_pattern_noise(f.data(), W, H, WHITE);
    for (int parity = 0; parity < 2; parity++) {
        const double neighbours =
            (mean_of(f, W, H, false, ROW - 2, parity) + mean_of(f, W, H, false, ROW + 2, parity)) / 2;
        EXPECT_NEAR(mean_of(f, W, H, false, ROW, parity), neighbours, 1.0) << "parity " << parity;
    }
}

// Columns of one plane given by their residuals against the smoothed plane:
// offsets come from unmasked samples only (samples at or above white are
// masked), a column with 9 or fewer gets none, and every column is shifted by
// minus the median offset, masked samples included.
TEST(PatternNoise, MaskedSamplesAreShiftedButNotCounted) {
    constexpr int COLS = 8, ROWS = 20, LEVEL = 1000, HIGH = 1300, WL = 1200;
    struct Col {
        int residual, masked_rows, change;  // change of every sample of the column
    };
    // Five columns with residual 10 make the median offset -10: those stay,
    // the others rise by 10 on top of their own offset.
    const Col cols[COLS] = {
        {10, 0, 0},    {10, 0, 0},   {10, 0, 0},  {10, 0, 0},
        {10, 0, 0},    {0, 0, 10},   {30, 11, 10},  // 9 unmasked: offset 0
        {30, 10, -20},                              // 10 unmasked: offset -30
    };
    std::vector<int16_t> plane(COLS * ROWS), smooth(COLS * ROWS);
    for (int r = 0; r < ROWS; r++)
        for (int c = 0; c < COLS; c++) {
            // Masked values stay within the edge threshold of their neighbours.
            const int v = r < cols[c].masked_rows ? HIGH : LEVEL;
            plane[r * COLS + c] = int16_t(v);
            smooth[r * COLS + c] = int16_t(v - cols[c].residual);
        }
    pattern_noise_scratch scratch;
    ASSERT_TRUE(scratch.allocate(COLS, ROWS));
    auto before = plane;
    pattern_noise_fix_columns(plane.data(), smooth.data(), COLS, ROWS, WL, scratch);
    for (int r = 0; r < ROWS; r++)
        for (int c = 0; c < COLS; c++)
            EXPECT_EQ(plane[r * COLS + c], before[r * COLS + c] + cols[c].change) << "row " << r << " col " << c;
}

// Equal offsets everywhere: the median offset cancels each column's own, and
// only the clamp to 0..32760 changes a sample.
TEST(PatternNoise, EqualOffsetsLeaveThePlaneButClampIt) {
    constexpr int COLS = 6, ROWS = 12, HIGH = 5;
    std::vector<int16_t> plane(COLS * ROWS, 900), smooth(COLS * ROWS, 893);
    plane[HIGH] = 32767;  // masked (at white), shifted by -7 and back, then clamped
    smooth[HIGH] = 32760;
    pattern_noise_scratch scratch;
    ASSERT_TRUE(scratch.allocate(COLS, ROWS));
    pattern_noise_fix_columns(plane.data(), smooth.data(), COLS, ROWS, 32767, scratch);
    for (int i = 0; i < COLS * ROWS; i++) EXPECT_EQ(plane[i], i == HIGH ? 32760 : 900) << i;
}

TEST(PatternNoise, WindowBounds) {
    constexpr int COLS = 100;
    struct Case {
        const char* what;
        int x, step_at, step;  // guide value at step_at is 1000 + step
        int left, right;       // window = left + 1 .. right - 1
    };
    const Case cases[] = {
        {"column 0", 0, -1, 0, -1, 25},
        {"middle", 50, -1, 0, 24, 75},
        {"last column", 99, -1, 0, 73, 100},
        {"difference 500 keeps going, right", 50, 60, 500, 24, 75},
        {"difference 501 ends it, right", 50, 60, 501, 24, 60},
        {"difference -501 ends it, left", 50, 40, -501, 40, 75},
        {"difference 500 keeps going, left", 50, 40, -500, 24, 75},
        {"neighbour step", 50, 51, 600, 24, 51},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> g(COLS, 1000);
        if (c.step_at >= 0) g[c.step_at] = int16_t(1000 + c.step);
        int l = 0, r = 0;
        pattern_noise_window(g.data(), COLS, c.x, PATTERN_NOISE_WINDOW, &l, &r);
        EXPECT_EQ(l, c.left) << c.what;
        EXPECT_EQ(r, c.right) << c.what;
    }
}

// Odd sizes keep the last column and row as they came; frames under 4x4 and
// 16-bit data are left unchanged. (Run under ASan: nothing is read past the frame.)
TEST(PatternNoise, OddTinyAndSixteenBitFrames) {
    for (const Size s : {Size{63, 47}, Size{5, 4}, Size{4, 5}}) {
        auto f = textured(s.w, s.h);
        const auto before = f;
        remove_pattern_noise(f.data(), s.w, s.h, WHITE);
        for (int y = 0; y < s.h; y++) EXPECT_EQ(f[size_t(y) * s.w + s.w - 1], before[size_t(y) * s.w + s.w - 1]);
        for (int x = 0; x < s.w; x++)
            EXPECT_EQ(f[size_t(s.h - 1) * s.w + x], before[size_t(s.h - 1) * s.w + x]);
    }
    struct Unchanged {
        Size s;
        int white;
        int high_sample;  // 0: none
    };
    const Unchanged cases[] = {
        {{2, 2}, WHITE, 0}, {{3, 3}, WHITE, 0}, {{3, 40}, WHITE, 0}, {{40, 3}, WHITE, 0},
        {{64, 48}, 32768, 0}, {{64, 48}, 65535, 0}, {{64, 48}, WHITE, 32768}, {{64, 48}, 65535, 65535},
    };
    for (const Unchanged& c : cases) {
        auto f = textured(c.s.w, c.s.h);
        if (c.high_sample) f[f.size() / 2] = uint16_t(c.high_sample);
        const auto before = f;
        remove_pattern_noise(f.data(), c.s.w, c.s.h, c.white);
        EXPECT_TRUE(f == before) << c.s.w << "x" << c.s.h << " white " << c.white;
    }
}

// Every working buffer is had before the frame is touched: when one cannot
// be, the frame stays exactly as it came.
TEST(PatternNoise, FailedAllocationLeavesTheFrame) {
    auto f = flat_noise(64, 48, 2000, 30);
    for (int y = 0; y < 48; y++) f[size_t(y) * 64 + 10] += 50;
    const auto before = f;
    scratch_fail_allocations(true);
    remove_pattern_noise(f.data(), 64, 48, WHITE);
    scratch_fail_allocations(false);
    EXPECT_TRUE(f == before);
    remove_pattern_noise(f.data(), 64, 48, WHITE);
    EXPECT_FALSE(f == before) << "the same frame is corrected once memory is there";
}

}  // namespace
