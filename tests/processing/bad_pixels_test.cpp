#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "pixel_frames.h"
#include "processing/corrections.h"
#include "processing/ev_tables.h"
#include "processing/selection.h"
#include "processing/wrap_int.h"
#include "support/noisy_frame.h"

namespace {

using corvex::test::differences;
using corvex::test::pixel_frame;
using corvex::test::record_for;

constexpr int kBlack = 2048;

// The repair as written: the neighbours in raster order, m2 kept while they are
// collected, m3 and m4 selected from the negated values, in place.
void reference_fix(const frame_headers& hdr, uint16_t* f, int aggressive) {
    const int w = hdr.rawi.width, h = hdr.rawi.height, b = hdr.rawi.raw_info.black_level;
    raw2ev_view ev = get_raw2ev_lut(b);
    if (!ev) return;
    for (int y = 6; y < h - 6; y++)
        for (int x = 6; x < w - 6; x++) {
            int neg[8], k = 0, m1 = -1, m2 = -1;
            for (int dy = -2; dy <= 2; dy += 2)
                for (int dx = -2; dx <= 2; dx += 2) {
                    if (!dy && !dx) continue;
                    const int v = f[(y + dy) * w + x + dx];
                    if (v > m1) {
                        m2 = m1;
                        m1 = v;
                    } else if (v > m2) {
                        m2 = v;
                    }
                    neg[k++] = -v;
                }
            const int p = f[y * w + x];
            if (p < b - 96) {
                f[y * w + x] = uint16_t(-kth_smallest_int(neg, 8, 3));
            } else if (wsub(ev[p], ev[m2]) > 65536 && p > b + 96) {
                f[y * w + x] = uint16_t(-kth_smallest_int(neg, 8, 2));
            } else if (aggressive == 1 && p > b + 96) {
                const int m3 = -kth_smallest_int(neg, 8, 2);
                if (wsub(ev[p], ev[m2]) > 32768 || wsub(ev[p], ev[m3]) > 32768) f[y * w + x] = uint16_t(m3);
            }
        }
}

std::vector<uint16_t> fixed(const pixel_frame& f, int aggressive, int black = kBlack) {
    frame_headers hdr = record_for(f.width, f.height, black);
    std::vector<uint16_t> out = f.samples;
    fix_bad_pixels(&hdr, out.data(), aggressive);
    return out;
}

TEST(BadPixels, ColdHotAndAggressiveAgainstEightEqualNeighbours) {
    struct Case {
        uint16_t p;
        uint16_t normal, aggressive;
    };
    const Case cases[] = {
        {1900, 2148, 2148},  // below black - 96: cold
        {1951, 2148, 2148},
        {1952, 1952, 1952},  // at the cold limit: strict
        {2100, 2100, 2100},  // between black and the neighbours
        {2548, 2148, 2148},  // 76085 EV units above them: hot in both modes
        {2348, 2348, 2148},  // 51936 units: only aggressive
        {2448, 2448, 2148},  // exactly two EV above them: strict, so only aggressive
        {2248, 2248, 2248},  // exactly one EV: strict in both modes
        {2144, 2144, 2144},  // at the hot limit: strict
    };
    for (const Case& c : cases) {
        pixel_frame f(24, 24, 2148);
        f.at(12, 12) = c.p;
        for (int aggressive : {0, 1}) {
            pixel_frame want = f;
            want.at(12, 12) = aggressive ? c.aggressive : c.normal;
            EXPECT_EQ(differences(want.samples, fixed(f, aggressive), 24), "") << c.p << " aggressive " << aggressive;
        }
    }
}

TEST(BadPixels, SixOutermostRowsAndColumnsAndSmallFramesStayUnchanged) {
    pixel_frame f(24, 24, 2148);
    f.at(5, 12) = 9000;   // row 5
    f.at(12, 18) = 9000;  // column width - 6
    f.at(12, 5) = 1000;
    f.at(18, 12) = 1000;  // row height - 6
    EXPECT_EQ(differences(f.samples, fixed(f, 1), 24), "");
    // Just inside: row 6 and column width - 7 are repaired.
    f.at(6, 12) = 9000;
    f.at(12, 17) = 1000;
    EXPECT_EQ(differences(f.samples, fixed(f, 0), 24), "(6, 12) 9000 -> 2148\n(12, 17) 1000 -> 2148\n");

    for (int h : {12, 13}) {
        pixel_frame small(24, h, 2148);
        small.at(6, 12) = 9000;
        small.at(6, 6) = 100;
        EXPECT_EQ(differences(small.samples, fixed(small, 1), 24),
                  h == 12 ? "" : "(6, 6) 100 -> 2148\n(6, 12) 9000 -> 2148\n")
            << h;
        pixel_frame narrow(h, 24, 2148);
        narrow.at(12, 6) = 9000;
        EXPECT_EQ(differences(narrow.samples, fixed(narrow, 1), h), h == 12 ? "" : "(12, 6) 9000 -> 2148\n") << h;
    }
}

TEST(BadPixels, HotPixelComparesWithTheSecondBrightestNeighbour) {
    // One equally hot neighbour of its colour: still repaired, and once repaired
    // an ordinary neighbour of that one, which is then repaired too.
    pixel_frame one(24, 24, 2148);
    one.at(12, 12) = one.at(12, 14) = 9000;
    EXPECT_EQ(differences(one.samples, fixed(one, 0), 24), "(12, 12) 9000 -> 2148\n(12, 14) 9000 -> 2148\n");
    // Two: the test against the second brightest fails for all three.
    pixel_frame two = one;
    two.at(14, 12) = 9000;
    EXPECT_EQ(differences(two.samples, fixed(two, 0), 24), "");
}

TEST(BadPixels, RepairsInPlaceInRasterOrder) {
    // Two cold pixels two columns apart sharing four neighbours: the second is
    // repaired with the first's new value among its neighbours (3040); from an
    // unrepaired copy it would take 3030.
    pixel_frame f(24, 24, 3000);
    const int y = 10, x = 10;
    f.at(y, x) = f.at(y, x + 2) = 1000;
    f.at(y - 2, x) = 3000, f.at(y - 2, x + 2) = 3010, f.at(y + 2, x) = 3020, f.at(y + 2, x + 2) = 3400;
    f.at(y - 2, x - 2) = 3300, f.at(y, x - 2) = 3310, f.at(y + 2, x - 2) = 3320;
    f.at(y - 2, x + 4) = 3030, f.at(y, x + 4) = 3040, f.at(y + 2, x + 4) = 3050;
    EXPECT_EQ(differences(f.samples, fixed(f, 0), 24), "(10, 10) 1000 -> 3300\n(10, 12) 1000 -> 3040\n");
}

TEST(BadPixels, LimitsAreSignedAndANeighbourAtBlackFailsTheHotTest) {
    // Black 50: a cold limit of -46 makes no pixel cold (unsigned, all would be).
    pixel_frame low(24, 24, 100);
    low.at(12, 12) = 0;
    EXPECT_EQ(differences(low.samples, fixed(low, 1, 50), 24), "");
    // A damaged header's black level far below zero: the limits do not overflow.
    EXPECT_EQ(differences(low.samples, fixed(low, 1, INT32_MIN + 5), 24), "");

    // Neighbours exactly at black have the EV of zero, INT32_MIN: the difference
    // wraps negative. Neighbours just below black have EV 0, and the pixel is hot.
    for (uint16_t around : {uint16_t(kBlack), uint16_t(kBlack - 48)}) {
        pixel_frame f(24, 24, around);
        f.at(12, 12) = 3048;
        const std::string got = differences(f.samples, fixed(f, 1), 24);
        EXPECT_EQ(got, around == kBlack ? "" : "(12, 12) 3048 -> 2000\n");
    }
}

TEST(BadPixels, BlackLevelWithoutATableLeavesTheFrame) {
    pixel_frame f(24, 24, 20000);
    f.at(12, 12) = 60000;
    testing::internal::CaptureStderr();
    const std::vector<uint16_t> out = fixed(f, 1, 16385);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Black level too large for processing\n");
    EXPECT_EQ(out, f.samples);
}

TEST(BadPixels, SamplesBeyondTheTableAreRepairedWithoutLeavingIt) {
    // 16-bit samples, black 0: lookups above 16383 take the table's last entry.
    pixel_frame f(24, 24, 1000);
    f.at(12, 12) = 65535;
    f.at(14, 14) = 40000;
    EXPECT_EQ(differences(f.samples, fixed(f, 1, 0), 24), "(12, 12) 65535 -> 1000\n(14, 14) 40000 -> 1000\n");
}

TEST(BadPixels, MatchesTheRepairAsWrittenOnNoisyScenes) {
    struct Case {
        int w, h;
        int per_million;
    };
    for (const Case& c : {Case{203, 117, 20000}, Case{640, 360, 3000}, Case{13, 13, 100000}}) {
        std::vector<uint16_t> scene = corvex::test::scene_frame(c.w, c.h, uint32_t(c.w));
        corvex::test::plant_defects(scene, c.w, c.h, c.per_million);
        const frame_headers hdr = record_for(c.w, c.h, kBlack);
        for (int aggressive : {0, 1}) {
            std::vector<uint16_t> want = scene, got = scene;
            reference_fix(hdr, want.data(), aggressive);
            frame_headers h = hdr;
            fix_bad_pixels(&h, got.data(), aggressive);
            if (c.w > 13) {
                EXPECT_NE(want, scene);
            }
            EXPECT_EQ(differences(want, got, c.w), "") << c.w << "x" << c.h << " aggressive " << aggressive;
        }
    }
}

TEST(BadPixels, SameResultForAnyNumberOfThreads) {
    const int w = 1024, h = 576;
    std::vector<uint16_t> scene = corvex::test::scene_frame(w, h);
    corvex::test::plant_defects(scene, w, h, 5000);
    for (int aggressive : {0, 1}) {
        const std::vector<uint64_t> hashes = corvex::test::hashes_at_thread_counts(scene, [&](std::vector<uint16_t>& f) {
            frame_headers hdr = record_for(w, h, kBlack);
            fix_bad_pixels(&hdr, f.data(), aggressive);
        });
        EXPECT_NE(hashes[0], corvex::test::fnv1a(scene));
        EXPECT_EQ(hashes[1], hashes[0]);
        EXPECT_EQ(hashes[2], hashes[0]);
    }
}

}  // namespace
