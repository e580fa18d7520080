#include "processing/chroma_smoothing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pixel_frames.h"
#include "processing/corrections.h"
#include "processing/scratch_alloc.h"
#include "processing/selection.h"
#include "processing/wrap_int.h"
#include "support/noisy_frame.h"

namespace {

using corvex::test::differences;
using corvex::test::pixel_frame;
using corvex::test::record_for;

constexpr int kBlack = 2048;

// The smoothing as written, cell by cell with every lookup from the copy, for
// frames whose samples all lie within the table.
void reference_smooth(int method, int w, int h, const uint16_t* src, uint16_t* dst, int black) {
    const raw2ev_view ev = get_raw2ev_lut(black);
    const ev2raw_view ev2raw = get_ev2raw_lut();
    const int reach = method == 2 ? 2 : method == 3 ? 2 : 4;
    auto g_of = [&](int y, int x) { return wadd(ev[src[y * w + x + 1]], ev[src[(y + 1) * w + x]]) / 2; };
    for (int y = 4; y < h - 5; y += 2)
        for (int x = 4; x < w - 4 && (method != 5 || x + 5 < w); x += 2) {
            const int32_t g = g_of(y, x);
            if (g < 65536) continue;
            int dr[25], db[25], n = 0;
            for (int dy = -reach; dy <= reach; dy += 2)
                for (int dx = -reach; dx <= reach; dx += 2) {
                    if (method == 2 && dy && dx) continue;
                    const int32_t gc = g_of(y + dy, x + dx);
                    dr[n] = wsub(ev[src[(y + dy) * w + x + dx]], gc);
                    db[n++] = wsub(ev[src[(y + dy + 1) * w + x + dx + 1]], gc);
                }
            const int mr = n == 5 ? median_of_5(dr) : n == 9 ? median_of_9(dr) : median_of_25(dr);
            const int mb = n == 5 ? median_of_5(db) : n == 9 ? median_of_9(db) : median_of_25(db);
            const int32_t r = wadd(g, mr), b = wadd(g, mb);
            if (r > 32768 && b > 32768) {
                dst[y * w + x] = uint16_t(black + ev2raw[r < 458751 ? r : 458751]);
                dst[(y + 1) * w + x + 1] = uint16_t(black + ev2raw[b < 458751 ? b : 458751]);
            }
        }
}

std::vector<uint16_t> smoothed(const pixel_frame& f, int method, int black = kBlack) {
    frame_headers hdr = record_for(f.width, f.height, black);
    std::vector<uint16_t> out = f.samples;
    apply_chroma_smoothing(&hdr, out.data(), method);
    return out;
}

// Every cell at `level` above black in all four samples.
pixel_frame uniform(int w, int h, int level, int black = kBlack) { return pixel_frame(w, h, uint16_t(black + level)); }

bool is_red_or_blue(int y, int x) { return (y % 2) == (x % 2); }

TEST(ChromaSmoothing, UniformFieldComesBackThroughTheTablesAndKeepsItsBorders) {
    for (int method : {2, 3, 5}) {
        const pixel_frame f = uniform(32, 32, 100);
        const std::vector<uint16_t> out = smoothed(f, method);
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) {
                const bool inside = y >= 4 && y < 28 && x >= 4 && x < 28;
                const int want = kBlack + (inside && is_red_or_blue(y, x) ? 99 : 100);
                ASSERT_EQ(out[size_t(y) * 32 + x], want) << "method " << method << " at " << y << ", " << x;
            }
    }
}

TEST(ChromaSmoothing, FramesTooSmallForTheWindowStayUnchanged) {
    struct Case {
        int w, h, method;
        bool changes;
    };
    const Case cases[] = {
        {32, 9, 2, false}, {32, 10, 2, true}, {8, 32, 3, false}, {9, 32, 3, true},
        {9, 32, 5, false}, {10, 32, 5, true}, {2, 2, 5, false},  {1, 1, 2, false},
    };
    for (const Case& c : cases) {
        const pixel_frame f = uniform(c.w, c.h, 100);
        EXPECT_EQ(smoothed(f, c.method) != f.samples, c.changes) << c.w << "x" << c.h << " method " << c.method;
    }
}

TEST(ChromaSmoothing, WidestWindowKeepsItsExtraColumnBoundOnOddWidths) {
    // Width 15: x = 10 passes x < width - 4 but not x + 5 < width.
    const pixel_frame f = uniform(15, 16, 100);
    EXPECT_EQ(smoothed(f, 3)[4 * 15 + 10], kBlack + 99);
    EXPECT_EQ(smoothed(f, 5)[4 * 15 + 10], kBlack + 100);
    EXPECT_EQ(smoothed(f, 5)[4 * 15 + 8], kBlack + 99);
}

TEST(ChromaSmoothing, OutlierTakesTheMedianColourOfItsWindow) {
    // A red far brighter than the reds around it becomes its cell's green level
    // plus the median difference: the uniform field's value.
    for (int method : {2, 3, 5}) {
        pixel_frame f = uniform(32, 32, 100);
        f.at(14, 14) = kBlack + 1600;
        EXPECT_EQ(smoothed(f, method)[14 * 32 + 14], kBlack + 99) << method;
    }
    // Method 2 with bright reds in two of the five cells of a window: the
    // median is still that of the other three.
    pixel_frame two = uniform(32, 32, 100);
    two.at(14, 14) = two.at(14, 16) = kBlack + 1600;
    const std::vector<uint16_t> out = smoothed(two, 2);
    EXPECT_EQ(out[14 * 32 + 14], kBlack + 99);
    EXPECT_EQ(out[14 * 32 + 16], kBlack + 99);
}

TEST(ChromaSmoothing, ReadsEveryWindowFromTheFrameAsItCame) {
    // Three bright reds in a row: the middle one's window holds three of them
    // in the original, so it keeps its level; smoothing in place would first
    // turn the left one ordinary and then the middle one too.
    pixel_frame f = uniform(32, 32, 100);
    for (int x : {12, 14, 16}) f.at(14, x) = kBlack + 1600;
    const std::vector<uint16_t> out = smoothed(f, 2);
    EXPECT_EQ(out[14 * 32 + 12], kBlack + 99);
    EXPECT_EQ(out[14 * 32 + 14], kBlack + 1599);
    EXPECT_EQ(out[14 * 32 + 16], kBlack + 99);
}

TEST(ChromaSmoothing, DarkCellsAndDarkResultsAreLeftAlone) {
    // Greens 3 above black: a green level below two EV, the cell is skipped
    // whatever its red and blue; at 4 above (exactly two EV) it is smoothed.
    for (int green : {3, 4}) {
        pixel_frame f = uniform(32, 32, green);
        f.at(14, 14) = kBlack + 3000;
        EXPECT_EQ(smoothed(f, 3)[14 * 32 + 14], green == 3 ? kBlack + 3000 : kBlack + 4) << green;
    }
    // A new red at most one EV above black keeps the red and the blue, however
    // bright the blue would be.
    for (int red : {1, 2}) {  // EV 0, and exactly one EV
        pixel_frame f = uniform(32, 32, 100);
        for (int y = 0; y < 32; y += 2)
            for (int x = 0; x < 32; x += 2) {
                f.at(y, x) = uint16_t(kBlack + red);
                f.at(y + 1, x + 1) = kBlack + 500;  // blue well above green
            }
        EXPECT_EQ(differences(f.samples, smoothed(f, 5), 32), "") << red;
    }
}

TEST(ChromaSmoothing, UnknownMethodIsReportedOnEveryFrameAndChangesNothing) {
    const pixel_frame f = uniform(32, 32, 100);
    for (int method : {4, 0, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(smoothed(f, method), f.samples);
        EXPECT_EQ(smoothed(f, method), f.samples);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Unsupported chroma smooth method\nUnsupported chroma smooth method\n");
    }
}

TEST(ChromaSmoothing, NoTableOrNoMemoryLeavesTheFrameAsItCame) {
    pixel_frame f = uniform(32, 32, 100);
    f.at(14, 14) = kBlack + 1600;
    testing::internal::CaptureStderr();
    EXPECT_EQ(smoothed(f, 5, 16385), f.samples);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Black level too large for processing\n");

    scratch_fail_allocations(true);
    testing::internal::CaptureStderr();
    const std::vector<uint16_t> out = smoothed(f, 5);
    std::vector<uint16_t> direct = f.samples;
    chroma_smooth_5x5(32, 32, f.samples.data(), direct.data(), get_raw2ev_lut(kBlack), get_ev2raw_lut(), kBlack);
    scratch_fail_allocations(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, f.samples);
    EXPECT_EQ(direct, f.samples);

    // Memory running out after the copy, at the red or the blue differences.
    for (long successes : {1, 2}) {
        scratch_fail_allocations_after(successes);
        const std::vector<uint16_t> part = smoothed(f, 5);
        scratch_fail_allocations(false);
        EXPECT_EQ(part, f.samples) << successes;
    }
}

TEST(ChromaSmoothing, CellsAboveTheTableKeepTheirSamplesOnTheFourFoldScale) {
    // After the dual-ISO preview: black 8192, samples up to 65532. A bright cell
    // would have its red and blue capped at black + 16383; it keeps them. Cells
    // below that are smoothed as usual, with the bright cells in their windows.
    const int black = 8192;
    pixel_frame f = uniform(32, 32, 400, black);
    for (int y = 12; y < 20; y += 2)
        for (int x = 12; x < 20; x += 2) {
            f.at(y, x) = 50000;
            f.at(y, x + 1) = f.at(y + 1, x) = 40000;
            f.at(y + 1, x + 1) = 65532;
        }
    f.at(14, 14) = 24575;  // one bright cell whose red alone is within the table
    f.at(16, 16) = 20000, f.at(16, 17) = f.at(17, 16) = 24575, f.at(17, 17) = 24000;  // all within
    const std::vector<uint16_t> out = smoothed(f, 5, black);
    for (int y = 12; y < 20; y += 2)
        for (int x = 12; x < 20; x += 2) {
            const bool within = y == 16 && x == 16;
            EXPECT_EQ(out[size_t(y) * 32 + x] != f.at(y, x), within) << y << ", " << x;
            EXPECT_EQ(out[size_t(y + 1) * 32 + x + 1] != f.at(y + 1, x + 1), within) << y << ", " << x;
        }
    EXPECT_LE(out[16 * 32 + 16], black + 16383);
    EXPECT_EQ(out[10 * 32 + 10], black + 399);  // beside the bright block
}

TEST(ChromaSmoothing, MatchesTheSmoothingAsWrittenOnNoisyScenes) {
    struct Case {
        int w, h;
    };
    for (const Case& c : {Case{203, 117}, Case{96, 64}, Case{11, 10}}) {
        std::vector<uint16_t> scene = corvex::test::scene_frame(c.w, c.h, uint32_t(c.h));
        corvex::test::plant_defects(scene, c.w, c.h, 20000);
        for (int method : {2, 3, 5}) {
            std::vector<uint16_t> want = scene;
            reference_smooth(method, c.w, c.h, scene.data(), want.data(), kBlack);
            frame_headers hdr = record_for(c.w, c.h, kBlack);
            std::vector<uint16_t> got = scene;
            apply_chroma_smoothing(&hdr, got.data(), method);
            EXPECT_EQ(differences(want, got, c.w), "") << c.w << "x" << c.h << " method " << method;
        }
    }
}

TEST(ChromaSmoothing, SameResultForAnyNumberOfThreads) {
    const int w = 1024, h = 576;
    std::vector<uint16_t> scene = corvex::test::scene_frame(w, h);
    corvex::test::plant_defects(scene, w, h, 5000);
    for (int method : {2, 3, 5}) {
        const std::vector<uint64_t> hashes = corvex::test::hashes_at_thread_counts(scene, [&](std::vector<uint16_t>& f) {
            frame_headers hdr = record_for(w, h, kBlack);
            apply_chroma_smoothing(&hdr, f.data(), method);
        });
        EXPECT_NE(hashes[0], corvex::test::fnv1a(scene));
        EXPECT_EQ(hashes[1], hashes[0]) << method;
        EXPECT_EQ(hashes[2], hashes[0]) << method;
    }
}

}  // namespace
