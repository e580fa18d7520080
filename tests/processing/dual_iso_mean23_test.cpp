#include "processing/dual_iso/mean23.h"

#include <gtest/gtest.h>

#include <vector>

#include "processing/dual_iso/dual_iso_tables.h"
#include "support/dual_iso_table_copy.h"

namespace {

constexpr int W = 16, H = 12;
constexpr int kBlack = 2048 * 64, kWhite = 15000 * 64, kBrightClip = 9000 * 64;
const int kBBdd[4] = {1, 1, 0, 0};

raw_format geometry(int w = W, int h = H) {
    raw_format g{};
    g.raw_width = g.pitch = g.active_right = w;
    g.raw_height = g.active_bottom = h;
    return g;
}

struct images {
    std::vector<int32_t> frame, dark, bright;
    explicit images(int32_t fill, int w = W, int h = H)
        : frame(size_t(w) * h, fill), dark(size_t(w) * h, -1), bright(size_t(w) * h, -1) {}
    int32_t& at(int y, int x) { return frame[size_t(y) * W + x]; }
    int32_t dark_at(int y, int x) const { return dark[size_t(y) * W + x]; }
    int32_t bright_at(int y, int x) const { return bright[size_t(y) * W + x]; }
};

struct lookups : corvex::test::dual_iso_table_copy {
    lookups() : dual_iso_table_copy(DUAL_ISO_TABLES_MEAN23, kBlack, kWhite) {}
};

void interpolate(images& im) {
    testing::internal::CaptureStdout();
    dual_iso_interpolate_mean23(geometry(), im.frame.data(), im.dark.data(), im.bright.data(), kBlack, kWhite,
                                kBrightClip, kBBdd);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Interpolation   : mean23\n");
}

TEST(Mean23, RedOfABrightRowTakesTheMeanOfTwoUnlessANeighbourClips) {
    const lookups L;
    struct Case {
        int32_t above, below, expected_code;  // expected_code < 0: the mean of the two codes
    };
    const int32_t a = kBlack + 300 * 64, b = kBlack + 900 * 64;
    const Case cases[] = {
        {a, b, -1},
        {a, kWhite, L.ev(kWhite)},               // one neighbour at white: exactly the clip
        {kWhite + 6400, kWhite + 6400, L.ev(kWhite)},  // both far above: still the clip, not the mean
    };
    for (const Case& c : cases) {
        images im(kBlack + 500 * 64);
        im.at(2, 4) = c.above;  // row 4 is bright (BBdd); rows 2 and 6 are dark
        im.at(6, 4) = c.below;
        interpolate(im);
        const int32_t code = c.expected_code >= 0 ? c.expected_code : (L.ev(c.above) + L.ev(c.below)) / 2;
        EXPECT_EQ(im.dark_at(4, 4), L.raw(code)) << c.above << " " << c.below;
        EXPECT_EQ(im.bright_at(4, 4), im.frame[4 * W + 4]);
    }
}

TEST(Mean23, GreenOfADarkRowWithClippedBrightNeighboursTakesAtLeastTheClip) {
    const lookups L;
    // Row 6 is dark and row 7 too, so s = -1: the green at (6, 5) reads row 8 and
    // the two pixels beside it in row 5.
    struct Case {
        int32_t left, right;
    };
    const int32_t low = kBlack + 200 * 64, far_above = kBrightClip + 64000;
    for (Case c : {Case{low, low}, Case{kBrightClip, low}, Case{far_above, low}, Case{far_above, kBrightClip}}) {
        images im(kBlack + 100 * 64);
        im.at(5, 4) = c.left;
        im.at(5, 6) = c.right;
        interpolate(im);
        const int32_t mean = (L.ev(im.at(8, 5)) + L.ev(c.left) + L.ev(c.right)) / 3;
        const bool clipped = c.left >= kBrightClip || c.right >= kBrightClip;
        EXPECT_EQ(im.bright_at(6, 5), L.raw(clipped ? std::max(mean, L.ev(kBrightClip)) : mean))
            << c.left << " " << c.right;
    }
}

TEST(Mean23, RowsOfABrightPairReadTheirNeighboursOnOppositeSides) {
    const lookups L;
    // BBdd: row 4 (s = -1) takes its greens from row 6 and two pixels of row 3,
    // row 5 (s = +1) from row 3 and two pixels of row 6; red and blue always
    // from two rows above and below.
    const int32_t A = kBlack + 1000 * 64, B = kBlack + 40 * 64, C = kBlack + 400 * 64;
    images im(C);
    for (int x = 0; x < W; x++) {
        im.at(6, x) = A;
        im.at(3, x) = B;
    }
    interpolate(im);
    EXPECT_EQ(im.dark_at(4, 5), L.raw((L.ev(A) + 2 * L.ev(B)) / 3));  // green of an even row
    EXPECT_EQ(im.dark_at(5, 4), L.raw((L.ev(B) + 2 * L.ev(A)) / 3));  // green of an odd row
    EXPECT_EQ(im.dark_at(4, 4), L.raw((L.ev(C) + L.ev(A)) / 2));      // red: rows 2 and 6
    EXPECT_EQ(im.dark_at(5, 5), L.raw((L.ev(B) + L.ev(C)) / 2));      // blue: rows 3 and 7
}

TEST(Mean23, BordersHoldCopiesOfSameColourFramePixels) {
    images im(0);
    for (size_t i = 0; i < im.frame.size(); i++) im.frame[i] = kBlack + int32_t(i) * 64;
    interpolate(im);
    dual_iso_fill_borders(geometry(), im.frame.data(), im.dark.data(), im.bright.data(), kBBdd);
    auto own = [&](int y, int x) { return kBBdd[y % 4] ? im.bright_at(y, x) : im.dark_at(y, x); };
    auto other = [&](int y, int x) { return kBBdd[y % 4] ? im.dark_at(y, x) : im.bright_at(y, x); };
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // The rule that wrote last: the columns from row 2 on, then the last
            // four rows, then the first three rows.
            int own_y = y, own_x = x, other_y, other_x = x;
            if (y >= 2 && (x < 2 || x >= W - 3)) {
                if (x >= W - 3) own_x = other_x = x - 2;
                other_y = y - 2;
            } else if (y >= H - 4) {
                other_y = y - 2;
            } else if (y < 3) {
                other_y = y + 2;
            } else {
                continue;  // interpolated
            }
            EXPECT_EQ(own(y, x), im.at(own_y, own_x)) << y << "," << x;
            EXPECT_EQ(other(y, x), im.at(other_y, other_x)) << y << "," << x;
        }
    // Inside, every value was made by the interpolation: none is left unset.
    for (int y = 3; y < H - 4; y++)
        for (int x = 2; x < W - 3; x++) EXPECT_GE(other(y, x), 0) << y << "," << x;
}

TEST(Mean23, FullResolutionTakesTheDarkValueFromTheBrightClipLevelOn) {
    images im(0);
    std::vector<int32_t> fullres(size_t(W) * H, -1);
    const int p = 4 * W + 4, q = 4 * W + 6, d = 6 * W + 4;  // rows 4 bright, 6 dark
    im.bright[p] = kBrightClip;
    im.dark[p] = kBrightClip + 10;
    im.bright[q] = kBrightClip - 1;
    im.dark[q] = kBrightClip + 10;
    im.bright[d] = 5;
    im.dark[d] = 3;
    testing::internal::CaptureStdout();
    dual_iso_fullres_reconstruct(geometry(), fullres.data(), im.dark.data(), im.bright.data(), kBrightClip, kBBdd);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Full-res reconstruction...\n");
    EXPECT_EQ(fullres[size_t(p)], kBrightClip + 10);
    EXPECT_EQ(fullres[size_t(q)], kBrightClip - 1);
    EXPECT_EQ(fullres[size_t(d)], 3);
}

TEST(Mean23, TablesAreRebuiltForANewBlackLevelOnly) {
    dual_iso_reset_tables_for_tests();
    images im(kBlack + 500 * 64);
    auto run = [&](int black, int white) {
        testing::internal::CaptureStdout();
        dual_iso_interpolate_mean23(geometry(), im.frame.data(), im.dark.data(), im.bright.data(), black, white,
                                    kBrightClip, kBBdd);
        testing::internal::GetCapturedStdout();
        return dual_iso_table_builds(DUAL_ISO_TABLES_MEAN23);
    };
    EXPECT_EQ(run(kBlack, kWhite), 1);
    EXPECT_EQ(run(kBlack, kWhite - 6400), 1);
    EXPECT_EQ(run(kBlack + 64, kWhite), 2);
}

}  // namespace
