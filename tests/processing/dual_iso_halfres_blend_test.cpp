/*
 * Checks the half-resolution dual-ISO blend, the chroma smoothing it runs and the curve that
 * weighs full resolution by brightness. The blend derives an overlap from the dark range and the
 * ISO difference, mixes bright and dark values over that ramp, marks clipped pixels and then
 * smooths the full- and half-resolution images on request. Most tests start from a flat image and
 * change one or two pixels, so that a single rule decides the result. The lookup tables and the
 * curve are shared, so the tests that use them directly hold a lock while they do.
 */
#include "processing/dual_iso/halfres_blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "processing/dual_iso/dual_iso_tables.h"
#include "support/dual_iso_table_copy.h"

namespace {

// Levels are 14-bit values times 64. The bright rows clip at 9000, well under the white level,
// because their values have been brought down to the scale of the dark rows.
constexpr int kBlack = 2048 * 64, kWhite = 15000 * 64, kBrightClip = 9000 * 64, kNoise = 512;

// The pitch equals the width and the active area is the whole image, so index y * w + x holds
// throughout.
raw_format geometry(int w, int h) {
    raw_format g{};
    g.raw_width = g.pitch = g.active_right = w;
    g.raw_height = g.active_bottom = h;
    return g;
}

// Holds the buffers for one blend call. Output images start at -7 and the clip map at 7, values by
// which a test can tell that nothing was written. The dimensions must stay declared before the
// vectors: members are initialised in declaration order, and the vector sizes come from size(),
// which reads w and h.
struct blend_images {
    int w, h;
    std::vector<int32_t> fullres, fullres_smooth, halfres, halfres_smooth, dark, bright, scratch;
    std::vector<uint16_t> clip;
    blend_images(int w_, int h_, int32_t level)
        : w(w_), h(h_), fullres(size(), level), fullres_smooth(size(), -7), halfres(size(), -7),
          halfres_smooth(size(), -7), dark(size(), level), bright(size(), level),
          scratch(size_t(dual_iso_chroma_scratch_size(w_, h_))), clip(size(), 7) {}
    size_t size() const { return size_t(w) * size_t(h); }
    size_t at(int y, int x) const { return size_t(y) * size_t(w) + size_t(x); }

    // Runs the blend; returns what it printed on standard output.
    std::string run(double iso_difference, double dark_range, int chroma = 0, int32_t* fr_smooth = nullptr,
                    int32_t* hr_smooth = nullptr, int* result = nullptr) {
        // Only one capture of standard output can be active at a time, so a test must not call run
        // while it is capturing that stream itself.
        testing::internal::CaptureStdout();
        // A null override selects the separate smoothed buffer; passing a source image instead
        // makes source and smoothed image the same memory.
        int r = dual_iso_halfres_blend(geometry(w, h), fullres.data(), fr_smooth ? fr_smooth : fullres_smooth.data(),
                                       halfres.data(), hr_smooth ? hr_smooth : halfres_smooth.data(), nullptr,
                                       dark.data(), bright.data(), clip.data(), kNoise, kBrightClip, iso_difference,
                                       dark_range, kBlack, kWhite, chroma, scratch.data());
        if (result) *result = r;
        return testing::internal::GetCapturedStdout();
    }
};

struct lookups : corvex::test::dual_iso_table_copy {
    lookups() : dual_iso_table_copy(DUAL_ISO_TABLES_HALFRES, kBlack, kWhite) {}
};

TEST(HalfresBlend, OverlapFollowsTheDynamicRangeAndRefusesWhenUndefined) {
    struct Case {
        double dark_range, iso_difference;
        const char* first_line;
        int result;
    };
    // The accepted rows agree with dark range minus ISO difference minus 3, held at 3 or more: 10
    // - 3 - 3 gives 4, while 8 and 4 would give 2 and -2 and both print 3. A range that is NaN or
    // minus infinity gives no overlap to work with, and the call returns 0.
    const Case cases[] = {
        {10, 3, "ISO overlap     : 4.0 EV (approx)\n", 1},
        {8, 3, "ISO overlap     : 3.0 EV (approx)\n", 1},
        {4, 3, "ISO overlap     : 3.0 EV (approx)\n", 1},
        {NAN, 3, nullptr, 0},
        {-INFINITY, 3, nullptr, 0},
    };
    for (const Case& c : cases) {
        blend_images im(16, 12, kBlack + 500 * 64);
        // Starts at -1, a value that neither outcome returns.
        int result = -1;
        const std::string out = im.run(c.iso_difference, c.dark_range, 0, nullptr, nullptr, &result);
        EXPECT_EQ(result, c.result) << c.dark_range;
        if (c.first_line) {
            EXPECT_EQ(out, std::string(c.first_line) + "Half-res blending...\n");
        } else {
            EXPECT_NE(out.find("Overlap error\n"), std::string::npos) << out;
            EXPECT_EQ(im.halfres, std::vector<int32_t>(im.size(), -7));  // nothing written
            EXPECT_EQ(im.clip, std::vector<uint16_t>(im.size(), 7));
        }
    }
}

TEST(HalfresBlend, DarkValuesTakeOverAtTheEndOfTheRamp) {
    const lookups L;
    // White 15000 and black 2048 (14-bit): R = log2(12952); with 3 EV of ISO
    // difference and 3 EV of overlap the ramp runs from about 202 to 1619 units
    // above black.
    blend_images im(16, 12, 0);
    const int32_t dark = kBlack + 3000 * 64;
    for (size_t i = 0; i < im.size(); i++) im.dark[i] = dark;
    // 1700 units lie past the end of the ramp, 12952 / 8 = 1619, so the pixel takes the dark value
    // alone.
    im.bright[im.at(5, 5)] = kBlack + 1700 * 64;
    // 150 units lie before the start of the ramp, 12952 / 64 = 202, so the pixel keeps its bright
    // value although dark is far higher.
    im.bright[im.at(5, 6)] = kBlack + 150 * 64;
    im.run(3, 8);
    EXPECT_EQ(im.halfres[im.at(5, 5)], L.raw(L.ev(dark)));
    EXPECT_EQ(im.halfres[im.at(5, 6)], L.raw(L.ev(kBlack + 150 * 64)));
}

TEST(HalfresBlend, ClippedPixelsSpreadToTheirNeighbours) {
    blend_images im(12, 12, kBlack + 100 * 64);
    im.bright[im.at(6, 6)] = kBrightClip;      // clipped bright
    im.dark[im.at(2, 5)] = kWhite;             // clipped dark, in a row the spread does not visit
    im.run(3, 8);
    // The clipped pixel itself gets 100, the four beside it 80 and the four at its corners 64.
    EXPECT_EQ(im.clip[im.at(6, 6)], 100);
    for (auto [dy, dx] : {std::pair{0, 1}, {0, -1}, {1, 0}, {-1, 0}}) EXPECT_EQ(im.clip[im.at(6 + dy, 6 + dx)], 80);
    for (auto [dy, dx] : {std::pair{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}) EXPECT_EQ(im.clip[im.at(6 + dy, 6 + dx)], 64);
    // Two columns away nothing arrives. The spread has to read the map as it was before spreading;
    // otherwise the 80 at column 7 would be passed on to column 8.
    EXPECT_EQ(im.clip[im.at(6, 8)], 0);
    // A dark value at white marks a pixel just as a bright value at kBrightClip does. Row 2 is
    // read by row 3 but not raised itself, which is why its neighbour at column 4 stays 0.
    EXPECT_EQ(im.clip[im.at(2, 5)], 100);  // row 2 keeps its value
    EXPECT_EQ(im.clip[im.at(3, 5)], 80);   // and still raises row 3
    EXPECT_EQ(im.clip[im.at(3, 4)], 64);
    EXPECT_EQ(im.clip[im.at(2, 4)], 0);
}

TEST(HalfresBlend, ChromaSmoothingOffLeavesTheSmoothedImagesAsTheirSources) {
    blend_images im(16, 12, kBlack + 500 * 64);
    // With method 0 the caller may pass the sources as the smoothed images, and the smoothing step
    // is not announced.
    const std::string out = im.run(3, 8, 0, im.fullres.data(), im.halfres.data());
    EXPECT_EQ(out.find("Chroma smoothing"), std::string::npos);
}

TEST(HalfresBlend, UnsupportedChromaMethodLeavesUnsmoothedCopies) {
    blend_images im(16, 12, kBlack + 500 * 64);
    // An outlier that real smoothing would flatten, so equal images afterwards mean plain copies.
    im.fullres[im.at(6, 6)] = kBlack + 5000 * 64;
    testing::internal::CaptureStderr();
    const std::string out = im.run(3, 8, 4);
    // The message comes twice because the full- and the half-resolution image are smoothed by
    // separate calls.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unsupported chroma smooth method\nUnsupported chroma smooth method\n");
    EXPECT_NE(out.find("Chroma smoothing...\n"), std::string::npos);
    // The smoothed buffers began at -7, so equality also proves that the copies were made.
    EXPECT_EQ(im.fullres_smooth, im.fullres);
    EXPECT_EQ(im.halfres_smooth, im.halfres);
}

// A uniform image with one cell's red far brighter than all others, smoothed
// by every method.
TEST(ChromaSmooth20, AnOutlierRedTakesItsCellsGreenPlusTheMedianDifference) {
    const lookups L;
    const int w = 20, h = 16;
    for (int method : {2, 3, 5}) {
        std::vector<int32_t> in(size_t(w) * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Red sits on even rows and columns, blue on odd ones, and the other two positions
                // of a cell are green.
                const bool red = y % 2 == 0 && x % 2 == 0, blue = y % 2 == 1 && x % 2 == 1;
                in[size_t(y) * w + x] = kBlack + (red ? 300 : blue ? 200 : 400) * 64;
            }
        in[size_t(8) * w + 8] = kBlack + 4000 * 64;
        // The output starts as a copy because the smoother writes only the red and blue of the
        // cells it accepts; the rest must already be in place.
        std::vector<int32_t> out = in, scratch(size_t(dual_iso_chroma_scratch_size(w, h)));
        {
            // The lock ends with this block, before the expected values are computed.
            dual_iso_tables_lock t(DUAL_ISO_TABLES_HALFRES, kBlack, kWhite);
            dual_iso_chroma_smooth(geometry(w, h), in.data(), out.data(), method, t, scratch.data());
        }
        const int32_t g = L.ev(kBlack + 400 * 64);
        // The median ignores the single outlier, so the difference is that of the ordinary cells,
        // red 300 against green 400. Added to the green code it brings the pixel from 4000 back to
        // about 300.
        const int32_t red = L.raw(g + (L.ev(kBlack + 300 * 64) - g));
        const int32_t blue = L.raw(g + (L.ev(kBlack + 200 * 64) - g));
        EXPECT_EQ(out[size_t(8) * w + 8], red) << method;
        EXPECT_EQ(out[size_t(9) * w + 9], blue) << method;
        EXPECT_EQ(out[size_t(8) * w + 9], in[size_t(8) * w + 9]) << method;  // greens stay
        // Cells outside the grid keep their values.
        EXPECT_EQ(out[size_t(2) * w + 2], in[size_t(2) * w + 2]) << method;
    }
}

TEST(ChromaSmooth20, DarkCellsAndDimResultsAreLeftAlone) {
    const int w = 20, h = 16;
    struct Case {
        int green, red;  // 14-bit units above black
    };
    // A green level below 2 EV (under 3 units); a red result at most 1 EV (1 unit).
    for (Case c : {Case{2, 300}, Case{400, 0}}) {
        std::vector<int32_t> in(size_t(w) * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const bool red = y % 2 == 0 && x % 2 == 0, blue = y % 2 == 1 && x % 2 == 1;
                in[size_t(y) * w + x] = kBlack + (red ? c.red : blue ? 200 : c.green) * 64;
            }
        // Lifts one red by 7 units, to 307 or 7. Smoothing would pull it back to its neighbours,
        // so an unchanged image shows that the cell was skipped.
        in[size_t(8) * w + 8] += 64 * 7;
        std::vector<int32_t> out = in, scratch(size_t(dual_iso_chroma_scratch_size(w, h)));
        dual_iso_tables_lock t(DUAL_ISO_TABLES_HALFRES, kBlack, kWhite);
        dual_iso_chroma_smooth(geometry(w, h), in.data(), out.data(), 5, t, scratch.data());
        EXPECT_EQ(out, in) << c.green << " " << c.red;
    }
}

// The blue of that cell is at column 11. A 5 x 5 window reaches two cells, or four columns, to
// column 15, which is already the next row's first sample; a 3 x 3 window ends at column 13.
TEST(ChromaSmooth20, FiveByFiveStaysInsideOddWidths) {
    // With width 15 the 5 x 5 window of the cell at x = 10 would read the blue
    // at column 15, past the row; that cell is skipped, the 3 x 3 method still
    // smooths it.
    const int w = 15, h = 16;
    std::vector<int32_t> in(size_t(w) * h, kBlack + 400 * 64);
    in[size_t(8) * w + 10] = kBlack + 4000 * 64;
    for (int method : {3, 5}) {
        std::vector<int32_t> out = in, scratch(size_t(dual_iso_chroma_scratch_size(w, h)));
        dual_iso_tables_lock t(DUAL_ISO_TABLES_HALFRES, kBlack, kWhite);
        dual_iso_chroma_smooth(geometry(w, h), in.data(), out.data(), method, t, scratch.data());
        // The skipped cell keeps its 4000, while the 3 x 3 median returns it to roughly the 400
        // around it.
        if (method == 5)
            EXPECT_EQ(out[size_t(8) * w + 10], in[size_t(8) * w + 10]);
        else
            EXPECT_LT(out[size_t(8) * w + 10], kBlack + 500 * 64);
    }
}

TEST(ChromaSmooth20, AnImageIsNeverSmoothedInPlace) {
    const int w = 20, h = 16;
    std::vector<int32_t> img(size_t(w) * h, kBlack + 400 * 64), scratch(size_t(dual_iso_chroma_scratch_size(w, h)));
    img[size_t(8) * w + 8] = kBlack + 4000 * 64;
    const std::vector<int32_t> before = img;
    dual_iso_tables_lock t(DUAL_ISO_TABLES_HALFRES, kBlack, kWhite);
    // Input and output are the same buffer here, and the call must leave it untouched, outlier
    // included.
    dual_iso_chroma_smooth(geometry(w, h), img.data(), img.data(), 5, t, scratch.data());
    EXPECT_EQ(img, before);
}

TEST(FullresCurve, RisesFromSixteenToTwoHundredFiftySixUnitsAboveBlack) {
    // The curve is indexed by raw level, so a new black level shifts it and calls for a rebuild.
    for (int black : {0, kBlack, 15000 * 64}) {
        dual_iso_fullres_curve_storage& s = dual_iso_fullres_curve();
        // Held across the call and the reads, since one storage serves all black levels and a
        // rebuild for another would change the values under the pointer.
        std::lock_guard<std::mutex> hold(s.lock);
        const double* c = get_fullres_curve(black);
        EXPECT_EQ(c[black + 1024], 0.0) << black;
        EXPECT_EQ(c[0], 0.0);
        // 64 units is the midpoint in EV: 16, 64 and 256 are 2 to the power of 4, 6 and 8.
        EXPECT_NEAR(c[black + 4096], 0.5, 1e-12) << black;
        // With a high black level the end of the rise may lie beyond the table, so it is read only
        // when the index fits.
        if (black + 16384 < DUAL_ISO_CURVE_SIZE) {
            EXPECT_EQ(c[black + 16384], 1.0) << black;
        }
        EXPECT_EQ(c[DUAL_ISO_CURVE_SIZE - 1], 1.0);
        EXPECT_EQ(s.built_black, black);
    }
}

}  // namespace
