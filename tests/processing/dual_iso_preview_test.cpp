#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "processing/corrections.h"
#include "processing/focus_pixels.h"
#include "processing/scratch_alloc.h"
#include "support/clip_writer.h"
#include "support/dual_iso_frame.h"
#include "support/temp_dir.h"

namespace {

using corvex::test::dual_iso_frame;
using corvex::test::dual_iso_recipe;
using corvex::test::make_dual_iso_frame;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr const char* kNotDetected = "Could not detect dual ISO interlaced lines\n";

// The matching walks bright levels only while they stay below the number of
// samples in histogram 0, so a frame must be large enough for that count to
// pass the white level: 1920 x 720 gives about 17000.
dual_iso_recipe preview_recipe() {
    dual_iso_recipe s;
    s.width = 1920;
    s.height = 720;
    return s;
}

frame_headers record_for(int width, int height, int black, int white) {
    frame_headers hdr{};
    hdr.rawi.width = uint16_t(width);
    hdr.rawi.height = uint16_t(height);
    raw_format& f = hdr.rawi.raw_info;
    f.raw_width = f.pitch = f.active_right = width;
    f.raw_height = f.active_bottom = height;
    f.bits_per_pixel = 14;
    f.black_level = black;
    f.white_level = white;
    hdr.idnt.camera_model = 0x7e57;  // no focus-pixel map
    return hdr;
}

struct preview_run {
    int result;
    std::string err;
    frame_headers hdr;
    std::vector<uint16_t> out;
};

preview_run run_preview(frame_headers hdr, std::vector<uint16_t> samples, uint64_t bytes = 0) {
    preview_run r{};
    r.hdr = hdr;
    r.out = std::move(samples);
    CaptureStderr();
    r.result = dual_iso_preview(&r.hdr, r.out.data(), bytes ? bytes : r.out.size() * 2);
    r.err = GetCapturedStderr();
    return r;
}

preview_run run_preview(const dual_iso_frame& f) {
    return run_preview(record_for(f.width, f.height, f.black, f.white), f.samples);
}

// The four row patterns the case table accepts, each with bright rows that clip.
TEST(DualIsoPreview, AcceptedPatternsComeOutOnTheDarkScaleTimesFour) {
    for (const char* pattern : {"ddBB", "BddB", "BBdd", "dBBd"}) {
        for (double noise : {0.0, 3.0}) {
            dual_iso_recipe s = preview_recipe();
            s.pattern = pattern;
            s.noise = noise;
            const dual_iso_frame f = make_dual_iso_frame(s);
            preview_run r = run_preview(f);
            ASSERT_EQ(r.result, 1) << pattern << " " << noise;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.hdr.rawi.raw_info.black_level, 4 * 2048);
            EXPECT_EQ(r.hdr.rawi.raw_info.white_level, 4 * 15000);
            int off = 0;
            double worst = 0;
            for (int y = 4; y < f.height - 4; y++)
                for (int x = 0; x < f.width; x++) {
                    const size_t i = f.at(x, y);
                    ASSERT_EQ(r.out[i] % 4, 0) << x << "," << y;
                    // Within a few percent of the level above black, plus the fit's
                    // offset (it matches rows some way apart on a sloped scene) and the noise.
                    const double above = f.truth[i] - 4 * f.black;
                    const double err = std::abs(r.out[i] - f.truth[i]);
                    worst = std::max(worst, err / (above + 64));
                    if (err > 0.03 * above + 64 + 16 * noise) off++;
                }
            EXPECT_EQ(off, 0) << pattern << " " << noise << " worst relative error " << worst;
        }
    }
}

// Clipped bright pixels at the frame's top take the raw dark sample two rows
// below; in the last two rows they take the sample two rows above.
TEST(DualIsoPreview, ClippedBrightPixelsInTheFirstAndLastRows) {
    for (const char* pattern : {"BBdd", "ddBB", "BddB"}) {
        dual_iso_recipe s = preview_recipe();
        s.pattern = pattern;
        const int h = s.height;
        // Bright enough at the top and bottom to clip every bright row there.
        s.scene = [h](int x, int y) {
            if (y < 6 || y >= h - 6) return 3000.0 + 0.1 * x;
            return 20.0 + 0.5 * x + 0.5 * y;
        };
        const dual_iso_frame f = make_dual_iso_frame(s);
        preview_run r = run_preview(f);
        ASSERT_EQ(r.result, 1) << pattern;
        int checked = 0;
        for (int y : {0, 1, 2, h - 2, h - 1}) {
            if (!f.bright_row(y)) continue;
            for (int x = 0; x < f.width; x++) {
                ASSERT_TRUE(f.clipped[f.at(x, y)]) << pattern << " " << x << "," << y;
                const uint16_t want = y <= 2 ? uint16_t(4 * f.samples[f.at(x, y + 2)]) : r.out[f.at(x, y - 2)];
                ASSERT_EQ(r.out[f.at(x, y)], want) << pattern << " " << x << "," << y;
                checked++;
            }
        }
        EXPECT_GT(checked, 0) << pattern;
    }
}

// Dark pixels at or above K keep their value (times four), clipped ones too;
// the darkest are filled from the rows around them.
TEST(DualIsoPreview, DarkPixelsAtOrAboveTheThresholdAreKept) {
    dual_iso_recipe s = preview_recipe();
    // The dark rows clip too in one corner.
    s.scene = [](int x, int y) {
        if (x >= 1800 && y < 120) return 14000.0;
        return 4 + 1796 * (x / 1919.0 + y / 719.0) / 2;
    };
    const dual_iso_frame f = make_dual_iso_frame(s);
    preview_run r = run_preview(f);
    ASSERT_EQ(r.result, 1);
    int clipped_dark = 0, replaced = 0;
    for (int y = 0; y < f.height; y++) {
        if (f.bright_row(y)) continue;
        for (int x = 0; x < f.width; x++) {
            const size_t i = f.at(x, y);
            // K is about 1/w^2 = 64 above black for a gain of 8.
            if (f.samples[i] >= f.black + 200) {
                ASSERT_EQ(r.out[i], 4 * f.samples[i]) << x << "," << y;
                clipped_dark += f.clipped[i];
            } else if (f.samples[i] < f.black + 40) {
                replaced += r.out[i] != 4 * f.samples[i];
            }
        }
    }
    EXPECT_GT(clipped_dark, 0);
    EXPECT_GT(replaced, 0);
}

// Frames read wrong count as not detected: the line, result 0, and the frame
// and its record exactly as they came.
TEST(DualIsoPreview, RefusalsLeaveFrameAndRecordUntouched) {
    struct Case {
        const char* what;
        frame_headers hdr;
        std::vector<uint16_t> samples;
        uint64_t bytes = 0;
    };
    std::vector<Case> cases;
    auto add_recipe = [&](const char* what, const dual_iso_recipe& s) {
        dual_iso_frame f = make_dual_iso_frame(s);
        cases.push_back({what, record_for(f.width, f.height, f.black, f.white), f.samples});
    };
    dual_iso_recipe plain = preview_recipe();
    plain.gain = 1;
    add_recipe("no dual ISO", plain);
    dual_iso_recipe twice = preview_recipe();  // bright medians exactly twice the dark ones: the test is strict
    twice.gain = 2;
    twice.scene = [](int, int) { return 500.0; };
    add_recipe("bright exactly twice dark", twice);
    // Every sample below black - 100: the first case holds, every pair weighs 0.
    dual_iso_recipe below = preview_recipe();
    below.gain = 1;
    below.black = 0;
    below.pattern = "dddd";
    below.scene = [](int x, int y) { return 200.0 + (x * 37 + y * 11) % 1500; };
    dual_iso_frame fb = make_dual_iso_frame(below);
    cases.push_back({"zero weights", record_for(fb.width, fb.height, 2000, 15000), fb.samples});
    // A gain of 300 puts K = 1 / w^2 + black + v far beyond 16 bits.
    dual_iso_recipe steep = preview_recipe();
    steep.gain = 300;
    steep.low = 1;
    steep.high = 40;
    add_recipe("threshold beyond 16 bits", steep);
    cases.push_back({"all at black", record_for(64, 40, 2048, 15000), std::vector<uint16_t>(64 * 40, 2048)});
    // A payload that did not decode leaves zeros: four medians far below black
    // satisfy the first case, but no pair can be matched.
    cases.push_back({"all zero", record_for(256, 96, 2048, 15000), std::vector<uint16_t>(256 * 96, 0)});
    dual_iso_frame d = make_dual_iso_frame(preview_recipe());
    cases.push_back({"black at white", record_for(d.width, d.height, 15000, 15000), d.samples});
    cases.push_back({"negative black", record_for(d.width, d.height, -1, 15000), d.samples});
    cases.push_back({"buffer shorter than the frame", record_for(d.width, d.height, 2048, 15000), d.samples,
                     d.samples.size() * 2 - 2});
    for (int h : {8, 3, 0}) {
        dual_iso_recipe small;
        small.height = std::max(h, 1);
        dual_iso_frame f = make_dual_iso_frame(small);
        cases.push_back({"too few rows", record_for(f.width, h, 2048, 15000), f.samples});
    }
    for (int w : {7, 4, 1}) {
        dual_iso_recipe narrow;
        narrow.width = w;
        dual_iso_frame f = make_dual_iso_frame(narrow);
        cases.push_back({"too few columns", record_for(w, f.height, 2048, 15000), f.samples});
    }
    for (const Case& c : cases) {
        preview_run r = run_preview(c.hdr, c.samples, c.bytes);
        EXPECT_EQ(r.result, 0) << c.what;
        EXPECT_EQ(r.err, kNotDetected) << c.what;
        EXPECT_EQ(std::memcmp(&r.hdr, &c.hdr, sizeof c.hdr), 0) << c.what;
        EXPECT_TRUE(r.out == c.samples) << c.what;
    }
}

// A detected frame has its focus pixels repaired along their rows before the
// conversion; a refused one keeps them. The mapped pixel lies on a row the
// detection does not sample, so the fit is the same with and without the map.
TEST(DualIsoPreview, FocusPixelsAreRepairedAlongTheirRowsOnceDetected) {
    corvex::test::temp_dir dir;
    constexpr uint32_t kModel = 0x7e57f0c5;
    const int x = 101, y = 50;
    dual_iso_recipe refused = preview_recipe();
    refused.gain = 1;
    for (const dual_iso_recipe& s : {preview_recipe(), refused}) {
        dual_iso_frame f = make_dual_iso_frame(s);
        f.samples[f.at(x, y)] = 16000;
        char name[64];
        std::snprintf(name, sizeof name, "%x_%dx%d.fpm", kModel, f.width, f.height);
        corvex::test::write_file(dir.file(name), corvex::test::bytes{'1', '0', '1', ' ', '5', '0', '\n'});
        focus_pixels_set_map_dir(dir.path().c_str());
        free_focus_pixel_maps();
        frame_headers hdr = record_for(f.width, f.height, f.black, f.white);
        hdr.idnt.camera_model = kModel;
        const preview_run mapped = run_preview(hdr, f.samples);
        std::vector<uint16_t> rows_only = f.samples, all_ways = f.samples;
        fix_focus_pixels(&hdr, rows_only.data(), FOCUS_PIXELS_ROWS_ONLY);
        fix_focus_pixels(&hdr, all_ways.data(), FOCUS_PIXELS_FULL);
        free_focus_pixel_maps();
        focus_pixels_set_map_dir(nullptr);
        ASSERT_NE(rows_only[f.at(x, y)], 16000);
        if (s.gain == 1) {
            EXPECT_EQ(mapped.result, 0);
            EXPECT_TRUE(mapped.out == f.samples);
            continue;
        }
        ASSERT_EQ(mapped.result, 1);
        EXPECT_TRUE(mapped.out == run_preview(record_for(f.width, f.height, f.black, f.white), rows_only).out);
        if (all_ways != rows_only) {
            EXPECT_FALSE(mapped.out == run_preview(record_for(f.width, f.height, f.black, f.white), all_ways).out);
        }
    }
}

TEST(DualIsoPreview, WorkingMemoryThatCannotBeHadLeavesTheFrame) {
    const dual_iso_frame f = make_dual_iso_frame(preview_recipe());
    scratch_fail_allocations(true);
    preview_run r = run_preview(f);
    scratch_fail_allocations(false);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.out == f.samples);
    EXPECT_EQ(r.hdr.rawi.raw_info.black_level, 2048);
}

// The case tests compare signed levels: a frame whose four row medians are
// equal and below black still matches the first case and is converted.
TEST(DualIsoPreview, EqualMediansBelowBlackMatchTheFirstCase) {
    dual_iso_recipe s = preview_recipe();
    s.gain = 1;
    s.black = 0;
    s.pattern = "dddd";
    // Most samples below the record's black of 2000, the rest far above it.
    s.scene = [](int x, int y) {
        return (x * 37 + y * 11) % 100 < 60 ? 500.0 + (x * 7 + y * 3) % 1000 : 2500.0 + (x * 13 + y * 5) % 8000;
    };
    dual_iso_frame f = make_dual_iso_frame(s);
    preview_run r = run_preview(record_for(f.width, f.height, 2000, 15000), f.samples);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.hdr.rawi.raw_info.black_level, 8000);
}

// Samples beyond 14 bits saturate in the last step instead of wrapping.
TEST(DualIsoPreview, FinishSaturatesAt65535) {
    dual_iso_recipe s = preview_recipe();
    s.white = 16383;
    s.black = 2048;
    dual_iso_frame f = make_dual_iso_frame(s);
    // A clipped dark sample above 14 bits (kept: it is above K).
    const size_t i = f.at(10, 2 * 4 + 2);
    ASSERT_FALSE(f.bright_row(10));
    f.samples[i] = 16383;
    preview_run r = run_preview(record_for(f.width, f.height, 2048, 20000), f.samples);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.out[i], 65532);
    f.samples[i] = 17000;
    r = run_preview(record_for(f.width, f.height, 2048, 20000), f.samples);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.out[i], 65535);
}

}  // namespace
