/*
 * Checks the repair of focus pixels from map files: first the three interpolation kernels alone,
 * then fix_focus_pixels as a whole. The camera model and raw size in a frame's header name a text
 * file of x/y points, which is loaded once into a cache, shifted by the pan offsets and repaired
 * point by point in the frame itself. Expected frames come from running the kernels on a copy, so
 * the kernel tests pin the arithmetic and the fixture tests pin placement, order and caching. The
 * cache outlives a single test, so the fixture empties it before and after.
 */
#include "processing/focus_pixels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "support/temp_dir.h"

namespace {

constexpr int kBlack = 2048;
constexpr int kW = 32, kH = 24;
constexpr uint32_t kModel = 0x1a2b;
// The raw buffer is larger than the frame: the key uses the raw size, indexing the frame size.
constexpr int kRawW = 40, kRawH = 30;

// Points the map lookup at a private directory and drops the cached maps around each test. A map
// or a remembered miss left by another test would otherwise answer for the same key without the
// new file being read. The null directory in TearDown restores the default, the start-up
// directory.
class FocusPixels : public testing::Test {
protected:
    void SetUp() override {
        focus_pixels_set_map_dir(dir_.c_str());
        free_focus_pixel_maps();
    }
    void TearDown() override {
        free_focus_pixel_maps();
        focus_pixels_set_map_dir(nullptr);
    }

    // The model is written in lower-case hex without padding and the raw size in decimal, so
    // 0x1a2b at 40x30 gives 1a2b_40x30.fpm.
    static std::string map_name(uint32_t model, int raw_w, int raw_h) {
        char name[64];
        std::snprintf(name, sizeof name, "%x_%dx%d.fpm", model, raw_w, raw_h);
        return name;
    }
    void write_map(const std::string& content, uint32_t model = kModel, int raw_w = kRawW, int raw_h = kRawH) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the test goes on to load it.
        std::ofstream(dir_ + "/" + map_name(model, raw_w, raw_h)) << content;
    }
    void write_points(const std::vector<focus_pixel>& points, uint32_t model = kModel) {
        std::string text;
        for (const auto& p : points) text += std::to_string(p.x) + " " + std::to_string(p.y) + "\n";
        write_map(text, model);
    }

    // Fields not set here are zero. The raw size stays at 40x30 whatever the frame size, so tests
    // with several maps have to vary the model to get separate keys.
    static frame_headers header(int w = kW, int h = kH, uint32_t model = kModel, int pan_x = 0, int pan_y = 0) {
        frame_headers hdr{};
        hdr.idnt.camera_model = model;
        hdr.rawi.width = uint16_t(w);
        hdr.rawi.height = uint16_t(h);
        hdr.rawi.raw_info.raw_width = kRawW;
        hdr.rawi.raw_info.raw_height = kRawH;
        hdr.rawi.raw_info.black_level = kBlack;
        hdr.vidf.pan_x = uint16_t(pan_x);
        hdr.vidf.pan_y = uint16_t(pan_y);
        return hdr;
    }

    // Textured content, so that every gradient differs.
    static std::vector<uint16_t> textured_frame(int w = kW, int h = kH) {
        std::vector<uint16_t> f(size_t(w) * h);
        // At the default size the samples run from 2448 to at most 3510. All lie above the black
        // level, so none has the EV INT32_MIN, and all are far below the 60000 and more that tests
        // plant as bad samples.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                f[x + y * w] = uint16_t(kBlack + 400 + 23 * x + 11 * y + (x * 7919 + y * 104729) % 97);
        return f;
    }

    // Members are initialised in the order of declaration, and dir_ takes its value from tmp_, so
    // tmp_ must stay first.
    corvex::test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
};

raw2ev_view lut() { return get_raw2ev_lut(kBlack); }

// Frame index of (x, y) in the kernel fixture below.
constexpr int kKW = 16;
// The kernels take a flat index. In this 16x16 frame (8, 8) leaves room for the three samples they
// read on each side.
constexpr int64_t at(int x, int y) { return x + int64_t(y) * kKW; }

// A constant frame has zero gradients everywhere, so only the samples a test changes can create
// one.
std::vector<uint16_t> flat_kernel_frame() { return std::vector<uint16_t>(kKW * kKW, 3000); }

// A side's gradient is the EV difference between the samples one and three away; the value blended
// is the one two away. The weights fit (sum - gradient) * 256 / (3 * sum), cut to integers: for
// the left side (37061 - 11821) * 256 / 111183 = 58. The weighted EVs divided by 256 give 306993,
// which is distance 661 above black, hence 2709.
TEST(FocusPixelKernels, TwoDWeighsTheCalmerSidesMore) {
    auto f = flat_kernel_frame();
    const int64_t c = at(8, 8);
    f[c - 1] = 2500, f[c - 3] = 2400, f[c + 1] = 2600, f[c + 3] = 2900;
    f[c - kKW] = 3100, f[c - 3 * kKW] = 3000, f[c + kKW] = 2800, f[c + 3 * kKW] = 2800;
    f[c - 2] = 2450, f[c + 2] = 2700, f[c - 2 * kKW] = 3050, f[c + 2 * kKW] = 2750;
    // The old value of the centre must not enter the result; one this large would shift it
    // visibly.
    f[c] = 60000;
    interpolate_focus_pixel_2d(f.data(), c, kKW, lut(), get_ev2raw_lut(), kBlack);
    // Gradients 11821, 20518, 4722, 0; weights 58, 38, 74, 85; EV 306993.
    EXPECT_EQ(f[c], 2709);
}

// A gradient sum of zero leaves nothing to divide by, so the kernel copies the sample at c + 2.
// The copy bypasses the tables, so 4321 arrives exactly and not one lower.
TEST(FocusPixelKernels, TwoDCopiesRawSampleTwoToTheRightWhenAllGradientsAreZero) {
    auto f = flat_kernel_frame();
    const int64_t c = at(8, 8);
    f[c + 2] = 4321;  // not part of any gradient
    f[c] = 60000;
    interpolate_focus_pixel_2d(f.data(), c, kKW, lut(), get_ev2raw_lut(), kBlack);
    EXPECT_EQ(f[c], 4321);
}

TEST(FocusPixelKernels, HorizontalTakesLeftNeighbourWhenLeftGradientIsZero) {
    auto f = flat_kernel_frame();
    const int64_t c = at(8, 8);
    f[c - 1] = 2500, f[c - 3] = 2500, f[c + 1] = 2600, f[c + 3] = 2900;
    f[c - 2] = 2450, f[c + 2] = 2700;
    interpolate_focus_pixel_horizontal(f.data(), c, lut(), get_ev2raw_lut(), kBlack);
    // w_left 256, w_right 0: the left neighbour's EV, back through the tables one unit lower.
    EXPECT_EQ(f[c], 2449);

    // The left gradient is now about 27620 against 20518 on the right, so the left weight is 20518
    // * 256 / 48138 = 109. Both weights are cut, leaving 255 parts of 256, which pulls the result
    // slightly down.
    f[c - 3] = 2300;
    interpolate_focus_pixel_horizontal(f.data(), c, lut(), get_ev2raw_lut(), kBlack);
    EXPECT_EQ(f[c], 2565);  // weights 109 and 146

    // Both sides are flat again, so the sample at c + 2 is copied unchanged.
    f[c - 1] = f[c - 3] = 2500, f[c + 1] = f[c + 3] = 2600, f[c + 2] = 5555;
    interpolate_focus_pixel_horizontal(f.data(), c, lut(), get_ev2raw_lut(), kBlack);
    EXPECT_EQ(f[c], 5555);
}

TEST(FocusPixelKernels, VerticalUsesRowsAboveAndBelow) {
    auto f = flat_kernel_frame();
    // Column 1 has no samples two or three to the left in its own row, so this position suits the
    // vertical kernel, which stays in its column. When both gradients are zero it copies the
    // sample two rows below, not the one to the right.
    const int64_t c = at(1, 8);
    f[c - kKW] = 3100, f[c - 3 * kKW] = 3000, f[c + kKW] = 2800, f[c + 3 * kKW] = 3300;
    f[c - 2 * kKW] = 3050, f[c + 2 * kKW] = 2750;
    interpolate_focus_pixel_vertical(f.data(), c, kKW, lut(), get_ev2raw_lut(), kBlack);
    EXPECT_EQ(f[c], 2969);  // weights 214 and 41

    f[c - kKW] = f[c - 3 * kKW] = 3000, f[c + kKW] = f[c + 3 * kKW] = 3000, f[c + 2 * kKW] = 7777;
    interpolate_focus_pixel_vertical(f.data(), c, kKW, lut(), get_ev2raw_lut(), kBlack);
    EXPECT_EQ(f[c], 7777);
}

TEST(FocusPixelKernels, NeighboursAtBlackLevelStayInRange) {
    // A sample at the black level has the EV INT32_MIN: gradients and sums wrap.
    const uint16_t patterns[][4] = {{2048, 2048, 2048, 2048}, {2048, 3000, 2048, 9000},
                                    {2049, 2048, 18000, 2048}, {2048, 2049, 2048, 2049}};
    for (const auto& p : patterns) {
        for (int kernel = 0; kernel < 3; kernel++) {
            auto f = flat_kernel_frame();
            const int64_t c = at(8, 8);
            for (int d : {1, 3}) {
                f[c - d] = p[0], f[c + d] = p[1];
                f[c - d * kKW] = p[2], f[c + d * kKW] = p[3];
            }
            f[c - 2] = p[1], f[c + 2] = p[0], f[c - 2 * kKW] = p[3], f[c + 2 * kKW] = p[2];
            if (kernel == 0) interpolate_focus_pixel_2d(f.data(), c, kKW, lut(), get_ev2raw_lut(), kBlack);
            if (kernel == 1) interpolate_focus_pixel_vertical(f.data(), c, kKW, lut(), get_ev2raw_lut(), kBlack);
            if (kernel == 2) interpolate_focus_pixel_horizontal(f.data(), c, lut(), get_ev2raw_lut(), kBlack);
            // A zero sum copies a raw neighbour; every other result obeys the EV-to-raw rule.
            bool copied = f[c] == f[c + 2] || f[c] == f[c + 2 * kKW];
            if (!copied) {
                EXPECT_GE(f[c], kBlack + 1);
                EXPECT_LE(f[c], kBlack + 16383);
            }
        }
    }
}

// The expected outcome at one point: run a kernel, copy the sample two to the right or left, or
// leave the frame alone.
enum class Repair { None, TwoD, Vertical, Horizontal, CopyRight, CopyLeft };

struct PlacementCase {
    int x, y, horizontal_only;
    Repair expected;
};

// Repairs one point in place with the real kernels, so a comparison tests which repair was chosen
// and not its arithmetic. It indexes with kW and fits only frames of that width. Successive calls
// on one frame see the earlier repairs.
void apply_expected(std::vector<uint16_t>& f, int x, int y, Repair r) {
    const int64_t idx = x + int64_t(y) * kW;
    switch (r) {
        case Repair::None: break;
        case Repair::TwoD: interpolate_focus_pixel_2d(f.data(), idx, kW, lut(), get_ev2raw_lut(), kBlack); break;
        case Repair::Vertical:
            interpolate_focus_pixel_vertical(f.data(), idx, kW, lut(), get_ev2raw_lut(), kBlack);
            break;
        case Repair::Horizontal:
            interpolate_focus_pixel_horizontal(f.data(), idx, lut(), get_ev2raw_lut(), kBlack);
            break;
        case Repair::CopyRight: f[idx] = f[idx + 2]; break;
        case Repair::CopyLeft: f[idx] = f[idx - 2]; break;
    }
}

// The 2D kernel needs three samples on every side: x from 3 to 28 and y from 3 to 20 in this 32x24
// frame. Near a side edge the column is used, near the top or bottom or in horizontal_only mode
// the row. Where neither fits, the sample two away towards the inside is copied. The limits are
// not uniform: (3, 1) is copied although (3, 3) gets the 2D kernel, and (0, 0) is left alone.
TEST_F(FocusPixels, EachPlacementGetsItsKernelAndNeighboursStayUntouched) {
    const PlacementCase cases[] = {
        {10, 10, 0, Repair::TwoD},           {10, 10, 1, Repair::Horizontal},
        {3, 3, 0, Repair::TwoD},             {kW - 4, kH - 4, 0, Repair::TwoD},
        {1, 10, 0, Repair::Vertical},        {1, 10, 1, Repair::CopyRight},
        {0, 5, 0, Repair::Vertical},         {kW - 3, 10, 0, Repair::Vertical},
        {kW - 3, 10, 1, Repair::CopyLeft},   {10, 1, 0, Repair::Horizontal},
        {10, 1, 1, Repair::Horizontal},      {10, kH - 3, 0, Repair::Horizontal},
        {2, 2, 0, Repair::CopyRight},        {2, 2, 1, Repair::CopyRight},
        {3, 1, 0, Repair::CopyRight},        {kW - 2, kH - 1, 0, Repair::CopyLeft},
        {kW - 1, 0, 1, Repair::CopyLeft},    {0, 0, 0, Repair::None},
        {-1, 5, 0, Repair::None},            {kW, 5, 0, Repair::None},
        {5, -1, 0, Repair::None},            {5, kH, 0, Repair::None},
        // Off the right edge by 5: a combined index check would wrap onto (5, 4).
        {kW + 5, 3, 0, Repair::None},        {-3, 4, 0, Repair::None},
        {INT32_MAX, INT32_MIN, 0, Repair::None}, {INT32_MIN, INT32_MAX, 0, Repair::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "point (" << c.x << ", " << c.y << ") mode " << c.horizontal_only);
        // Every case writes the same file name, so without this the first case's cached point
        // would be used for all of them.
        free_focus_pixel_maps();
        write_points({{c.x, c.y}});
        auto frame = textured_frame();
        const bool inside = c.x >= 0 && c.x < kW && c.y >= 0 && c.y < kH;
        // An outside point must not be planted: its index would leave the vector or hit another
        // pixel, as (37, 3) is index 133, which is also (5, 4).
        if (inside) frame[c.x + c.y * kW] = 60000;
        auto expected = frame;
        apply_expected(expected, c.x, c.y, c.expected);
        // Makes sure the repair replaces the planted value, since otherwise a frame left untouched
        // would pass as well.
        if (c.expected != Repair::None) {
            ASSERT_NE(expected[c.x + c.y * kW], 60000);
        }

        frame_headers hdr = header();
        testing::internal::CaptureStdout();
        fix_focus_pixels(&hdr, frame.data(), c.horizontal_only);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(frame, expected);
    }
}

TEST_F(FocusPixels, PointsAreRepairedInFileOrderOnTheRepairedFrame) {
    // The second point reads the first one's repaired value two columns to its left.
    write_points({{10, 10}, {12, 10}, {10, 12}});
    auto frame = textured_frame();
    frame[10 + 10 * kW] = 60000;
    frame[12 + 10 * kW] = 61000;
    frame[10 + 12 * kW] = 62000;
    // in_order runs each repair on the result of the one before, from_original takes each from an
    // untouched copy. (12, 10) reads column 10 and (10, 12) reads row 10, where the untouched copy
    // still holds the planted 60000. The two frames must differ, or the test could not tell the
    // orders apart.
    auto in_order = frame, from_original = frame, original = frame;
    apply_expected(in_order, 10, 10, Repair::TwoD);
    apply_expected(in_order, 12, 10, Repair::TwoD);
    apply_expected(in_order, 10, 12, Repair::TwoD);
    for (auto [x, y] : {std::pair{10, 10}, {12, 10}, {10, 12}}) {
        auto one = original;
        apply_expected(one, x, y, Repair::TwoD);
        from_original[x + y * kW] = one[x + y * kW];
    }
    ASSERT_NE(in_order, from_original);

    frame_headers hdr = header();
    testing::internal::CaptureStdout();
    fix_focus_pixels(&hdr, frame.data(), FOCUS_PIXELS_FULL);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(frame, in_order);
}

struct PanCase {
    int pan_x, pan_y;
    int x_shift, y_shift;
};

// In these cases pan_x is rounded up to a multiple of 8 and pan_y down to an even number, and both
// are subtracted from the map's coordinates. Pan (9, 3) gives shifts 16 and 2, so map point (26,
// 14) lands on frame pixel (10, 12). Every shifted point stays where the 2D kernel applies.
TEST_F(FocusPixels, PanOffsetsShiftTheMapIntoTheFrame) {
    const PanCase cases[] = {
        {0, 0, 0, 0}, {1, 0, 8, 0}, {8, 0, 8, 0}, {9, 0, 16, 0}, {0, 3, 0, 2}, {0, 4, 0, 4}, {9, 3, 16, 2},
    };
    write_points({{26, 14}});
    // One capture spans all cases, because the check at the end needs the loading message to
    // appear once across all of them.
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pan " << c.pan_x << ", " << c.pan_y);
        const int x = 26 - c.x_shift, y = 14 - c.y_shift;
        auto frame = textured_frame();
        frame[x + y * kW] = 60000;
        auto expected = frame;
        apply_expected(expected, x, y, Repair::TwoD);
        frame_headers hdr = header(kW, kH, kModel, c.pan_x, c.pan_y);
        fix_focus_pixels(&hdr, frame.data(), FOCUS_PIXELS_FULL);
        EXPECT_EQ(frame, expected);
    }
    // One camera and raw size: one map, loaded once, shifted differently per clip.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading focus pixel map '1a2b_40x30.fpm'...\n");
}

// The absence of a file is itself cached under the key and reported nowhere, so later frames do
// not search again. Emptying the cache, as the fixture does, is what makes a new file visible.
TEST_F(FocusPixels, MissingMapIsRememberedAndNotLookedForAgain) {
    auto frame = textured_frame();
    const auto original = frame;
    frame_headers hdr = header();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fix_focus_pixels(&hdr, frame.data(), FOCUS_PIXELS_FULL);
    write_points({{10, 10}});  // appears after the miss: ignored for the rest of the run
    fix_focus_pixels(&hdr, frame.data(), FOCUS_PIXELS_FULL);
    EXPECT_EQ(find_focus_pixel_map(&hdr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(frame, original);
}

// A file of white space counts as loaded, so its message appears once, yet later lookups return
// null just as for a missing map.
TEST_F(FocusPixels, EmptyMapIsLoadedOnceAndChangesNothing) {
    write_map("\n  \n");
    auto frame = textured_frame();
    const auto original = frame;
    frame_headers hdr = header();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) fix_focus_pixels(&hdr, frame.data(), FOCUS_PIXELS_FULL);
    EXPECT_EQ(find_focus_pixel_map(&hdr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading focus pixel map '1a2b_40x30.fpm'...\n");
    EXPECT_EQ(frame, original);
}

struct ParseCase {
    const char* content;
    std::vector<std::pair<int32_t, int32_t>> points;
};

// Prefixes choose the base: 0x1a is 26 and 010 is 8. Values out of range stop at the int32_t
// limits instead of wrapping: 4294967301 is 2^32 + 5 and must become INT32_MAX, not 5. In "1,2"
// the comma ends reading before the pair is complete, so no point results.
TEST_F(FocusPixels, MapFileReadsIntegerPairsLikeScanfI) {
    const ParseCase cases[] = {
        {"1 2\n3 4\n", {{1, 2}, {3, 4}}},
        {"0x1a 010\n-3 +5\n\t12\n7", {{26, 8}, {-3, 5}, {12, 7}}},
        {"0XfF -0x10", {{255, -16}}},
        {"5 6 7", {{5, 6}}},                 // a lone last number is dropped
        {"1 2 abc 3 4", {{1, 2}}},           // the first item that is no number ends the map
        {"1 2 3 x 5 6", {{1, 2}}},
        {"08 9", {{0, 8}}},                  // octal: "08" is 0, then 8
        {"99999999999 -99999999999 4294967301 1", {{INT32_MAX, INT32_MIN}, {INT32_MAX, 1}}},
        {"1,2", {}},
    };
    // A new model for each case gives a new key, so no case is answered by the map of an earlier
    // one.
    uint32_t model = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_map(c.content, ++model);
        frame_headers hdr = header(kW, kH, model);
        testing::internal::CaptureStdout();
        // The loading call returns the record even when it holds no points. A later find reports
        // an empty record as null, which the last check in this loop relies on.
        const focus_pixel_map* map = load_focus_pixel_maps(model, kRawW, kRawH);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(map, nullptr);
        std::vector<std::pair<int32_t, int32_t>> got;
        for (uint64_t i = 0; i < map->count; i++) got.emplace_back(map->points[i].x, map->points[i].y);
        EXPECT_EQ(got, c.points);
        EXPECT_EQ(find_focus_pixel_map(&hdr), c.points.empty() ? nullptr : map);
    }
}

TEST_F(FocusPixels, ReadErrorIsReportedAndEndsTheMap) {
    // A directory opens for reading but every read fails.
    ASSERT_EQ(mkdir((dir_ + "/" + map_name(kModel, kRawW, kRawH)).c_str(), 0755), 0);
    frame_headers hdr = header();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const focus_pixel_map* first = find_focus_pixel_map(&hdr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "load_focus_pixel_maps: file error: Is a directory\n");
    ASSERT_NE(first, nullptr);  // the first request answers with the record, empty here
    EXPECT_EQ(first->count, 0u);
    // The failed read still leaves a record, so this second request answers null without another
    // loading message.
    EXPECT_EQ(find_focus_pixel_map(&hdr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading focus pixel map '1a2b_40x30.fpm'...\n");
}

TEST_F(FocusPixels, MapsAreReadFromTheStartUpDirectoryByDefault) {
    // Undoes the fixture's choice for this test: null selects the directory that
    // corvex_startup_path resolves names against.
    focus_pixels_set_map_dir(nullptr);
    const uint32_t model = 0xfeed;
    const std::string path = corvex_startup_path(map_name(model, kRawW, kRawH).c_str());
    std::ofstream(path) << "7 9\n";
    frame_headers hdr = header(kW, kH, model);
    testing::internal::CaptureStdout();
    const focus_pixel_map* map = find_focus_pixel_map(&hdr);
    testing::internal::GetCapturedStdout();
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // file in the start-up directory.
    std::remove(path.c_str());
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->count, 1u);
    EXPECT_EQ(map->points[0].x, 7);
    EXPECT_EQ(map->points[0].y, 9);
}

// Both cameras share the raw size, so only the model in the key separates them. A cache matching
// on size alone would repair (10, 10) in the second frame too.
TEST_F(FocusPixels, CamerasWithOneRawSizeUseSeparateMaps) {
    write_points({{10, 10}}, 0xa1);
    write_points({{20, 12}}, 0xb2);
    auto frame_a = textured_frame(), frame_b = textured_frame();
    auto expected_a = frame_a, expected_b = frame_b;
    apply_expected(expected_a, 10, 10, Repair::TwoD);
    apply_expected(expected_b, 20, 12, Repair::TwoD);
    frame_headers a = header(kW, kH, 0xa1), b = header(kW, kH, 0xb2);
    testing::internal::CaptureStdout();
    fix_focus_pixels(&a, frame_a.data(), FOCUS_PIXELS_FULL);
    fix_focus_pixels(&b, frame_b.data(), FOCUS_PIXELS_FULL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading focus pixel map 'a1_40x30.fpm'...\nLoading focus pixel map 'b2_40x30.fpm'...\n");
    EXPECT_EQ(frame_a, expected_a);
    EXPECT_EQ(frame_b, expected_b);
}

TEST_F(FocusPixels, CacheThatCannotGrowKeepsTheMapsAlreadyLoaded) {
    write_points({{10, 10}, {20, 12}}, 0xa1);
    write_points({{12, 14}}, 0xb2);
    frame_headers a = header(kW, kH, 0xa1), b = header(kW, kH, 0xb2);
    testing::internal::CaptureStdout();
    const focus_pixel_map* loaded = find_focus_pixel_map(&a);
    ASSERT_NE(loaded, nullptr);

    // Makes the cache refuse another record. The second camera's frame then stays as it was, with
    // an error on stderr but no loading message.
    focus_pixels_fail_cache_growth(true);
    testing::internal::CaptureStderr();
    auto frame_b = textured_frame();
    const auto original_b = frame_b;
    fix_focus_pixels(&b, frame_b.data(), FOCUS_PIXELS_FULL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "malloc error\n");
    EXPECT_EQ(frame_b, original_b);
    // Another producer may still be repairing with the cached map: it stays where it
    // was, with its points, and answers without being read again.
    EXPECT_EQ(find_focus_pixel_map(&a), loaded);
    ASSERT_EQ(loaded->count, 2u);
    EXPECT_EQ(loaded->points[1].x, 20);
    auto frame_a = textured_frame();
    auto expected_a = frame_a;
    apply_expected(expected_a, 10, 10, Repair::TwoD);
    apply_expected(expected_a, 20, 12, Repair::TwoD);
    fix_focus_pixels(&a, frame_a.data(), FOCUS_PIXELS_FULL);
    EXPECT_EQ(frame_a, expected_a);

    // The failed key left no record, so it loads once the cache can grow.
    focus_pixels_fail_cache_growth(false);
    EXPECT_NE(find_focus_pixel_map(&b), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading focus pixel map 'a1_40x30.fpm'...\nLoading focus pixel map 'b2_40x30.fpm'...\n");
}

TEST_F(FocusPixels, BlackLevelTooLargeLeavesFrameUnchanged) {
    write_points({{10, 10}});
    auto frame = textured_frame();
    const auto original = frame;
    frame_headers hdr = header();
    // One above the largest level the EV table accepts. The lookup prints the first message and
    // returns an empty view; fix_focus_pixels adds the second and must stop before it writes a
    // sample.
    hdr.rawi.raw_info.black_level = 16385;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fix_focus_pixels(&hdr, frame.data(), FOCUS_PIXELS_FULL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Black level too large for processing\nraw2ev LUT error\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(frame, original);
}

TEST_F(FocusPixels, EveryPointOfTinyFramesStaysInsideTheFrame) {
    // Every position on and around frames of 1 to 9 samples a side; ASan checks the reads.
    for (int w = 1; w <= 9; w++)
        for (int h = 1; h <= 9; h++) {
            std::vector<focus_pixel> points;
            for (int y = -2; y < h + 2; y++)
                for (int x = -2; x < w + 2; x++) points.push_back({x, y});
            // Heights stay below 16, so every size gets a model of its own, such as 0x1099 for
            // 9x9, and with it its own map file.
            const uint32_t model = uint32_t(0x1000 + w * 16 + h);
            write_points(points, model);
            for (int mode : {FOCUS_PIXELS_FULL, FOCUS_PIXELS_ROWS_ONLY}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << " mode " << mode);
                std::vector<uint16_t> frame = textured_frame(w, h);
                // Sets every third sample to the black level or one above it, so that the EV
                // INT32_MIN turns up among the neighbours.
                for (size_t i = 0; i < frame.size(); i += 3) frame[i] = uint16_t(kBlack + (i % 2));
                const auto original = frame;
                frame_headers hdr = header(w, h, model);
                testing::internal::CaptureStdout();
                fix_focus_pixels(&hdr, frame.data(), mode);
                testing::internal::GetCapturedStdout();
                // Frames less than six samples wide are expected back unchanged, whatever their
                // height and the mode.
                if (w < 6) {
                    EXPECT_EQ(frame, original);
                }
            }
        }
}

TEST_F(FocusPixels, InterpolatedSamplesStayWithinBlackPlus1AndBlackPlus16383) {
    std::vector<focus_pixel> points;
    // These points lie at least four samples from each edge, so all of them qualify for the 2D
    // kernel. They run row by row, so later repairs read samples already repaired to the left and
    // above.
    for (int y = 4; y <= kH - 5; y++)
        for (int x = 4; x <= kW - 5; x++) points.push_back({x, y});
    write_points(points);
    std::vector<uint16_t> frame(kW * kH);
    uint32_t seed = 1;
    for (auto& s : frame) {
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same frame on
        // every run. The largest possible sample, 2048 + 19999 = 22047, fits 16 bits but lies past
        // black + 16383 = 18431, so the upper limit is exercised as well.
        seed = seed * 1103515245 + 12345;
        s = uint16_t(kBlack + (seed >> 16) % 20000);  // many at black, some past 14 bits
    }
    frame_headers hdr = header();
    testing::internal::CaptureStdout();
    fix_focus_pixels(&hdr, frame.data(), FOCUS_PIXELS_FULL);
    testing::internal::GetCapturedStdout();
    // Copies (zero gradient sums) are possible but unlikely on this content; every
    // pixel of the interior was replaced by the EV-to-raw rule.
    for (int y = 4; y <= kH - 5; y++)
        for (int x = 4; x <= kW - 5; x++) {
            EXPECT_GE(frame[x + y * kW], kBlack + 1);
            EXPECT_LE(frame[x + y * kW], kBlack + 16383);
        }
}

TEST(FocusPixelMap, AddDoublesCapacityAndEmptiesMapWhenArrayCannotGrow) {
    focus_pixel_map map{1, 2, 3, 0, 0, nullptr};
    for (int i = 0; i < 100; i++) ASSERT_EQ(focus_pixel_map_add(&map, i, -i), 1);
    EXPECT_EQ(map.count, 100u);
    EXPECT_EQ(map.capacity, 128u);
    EXPECT_EQ(map.points[99].x, 99);
    EXPECT_EQ(map.points[99].y, -99);
    // This map never entered the cache, so free_focus_pixel_maps would not release its array.
    std::free(map.points);

    // An array whose doubled size cannot be allocated.
    focus_pixel_map full{1, 2, 3, uint64_t(1) << 62, uint64_t(1) << 62, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(focus_pixel_map_add(&full, 5, 6), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "malloc error\n");
    EXPECT_EQ(full.count, 0u);
}

TEST_F(FocusPixels, EightThreadsFirstUsingOneMapLoadItOnceAndAgree) {
    std::vector<focus_pixel> points;
    // The positions repeat after 96 points, so each is visited three or four times and the result
    // depends on the order of repairs. Equal frames therefore show that every thread used the same
    // complete map in the same order.
    for (int i = 0; i < 300; i++) points.push_back({(i * 37) % kW, (i * 11) % kH});
    write_points(points);
    const auto original = textured_frame();
    // Sized before the threads start, so each thread writes only to its own vector and nothing is
    // reallocated under it.
    std::vector<std::vector<uint16_t>> frames(8, original);
    frame_headers hdr = header();
    // Holds every thread until the last has arrived, so that their first lookups compete for the
    // load.
    std::latch start(8);
    testing::internal::CaptureStdout();
    {
        // The threads are joined when this vector goes out of scope, so the captured output is
        // complete and the frames are final before they are checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                fix_focus_pixels(&hdr, frames[t].data(), FOCUS_PIXELS_FULL);
            });
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading focus pixel map '1a2b_40x30.fpm'...\n");
    EXPECT_NE(frames[0], original);
    for (int t = 1; t < 8; t++) EXPECT_EQ(frames[t], frames[0]) << "thread " << t;
}

}  // namespace
