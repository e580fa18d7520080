#include "processing/dual_iso/alias_map.h"
#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/dual_iso/halfres_blend.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kNoise = 512;  // 1.5 x noise = 768

// Raw-to-EV as the identity, so the EV difference of two values is their difference.
const std::vector<int32_t>& identity_ev() {
    static const std::vector<int32_t> t = [] {
        std::vector<int32_t> v(1 << 20);
        std::iota(v.begin(), v.end(), 0);
        return v;
    }();
    return t;
}

// Curve weight 0 (built) for bright values below 0x80000, 1 (skipped) above.
const std::vector<double>& gate_curve() {
    static const std::vector<double> c = [] {
        std::vector<double> v(1 << 20, 0.0);
        for (size_t i = 0x80000; i < v.size(); i++) v[i] = 1.0;
        return v;
    }();
    return c;
}
constexpr int32_t kOpen = 1000, kGated = 0x90000;

struct map_fixture {
    int width, height;
    std::vector<int32_t> fullres, halfres, bright;
    std::vector<uint16_t> map;
    std::string printed;

    map_fixture(int w, int h) : width(w), height(h) {
        const size_t n = size_t(w) * h;
        fullres.assign(n, 200000);
        halfres.assign(n, 200000);
        bright.assign(n, kOpen);
        map.assign(n, 0);
    }
    int32_t& f(int y, int x) { return fullres[size_t(y) * width + x]; }
    uint16_t at(int y, int x) const { return map[size_t(y) * width + x]; }
    // A difference between the two images that builds the value v (identity EV: v x 16 apart).
    void mark(int y, int x, int v) { f(y, x) = halfres[size_t(y) * width + x] + 16 * v; }
    void run() {
        testing::internal::CaptureStdout();
        alias_map_compute(width, height, map.data(), fullres.data(), halfres.data(), bright.data(), kNoise,
                          identity_ev().data(), gate_curve().data());
        printed = testing::internal::GetCapturedStdout();
    }
};

TEST(AliasMapBuild, DifferenceWithinNoiseGivesZeroAndOneEvGives2048) {
    struct Case {
        int32_t fullres, halfres;
        const std::vector<int32_t>* ev;
        int expected;
    };
    // Raw-to-EV that puts 50000 and 60000 one EV apart and everything else on one code.
    static std::vector<int32_t> one_ev(1 << 20, 0);
    one_ev[60000] = 32768;
    const Case cases[] = {
        {200768, 200000, &identity_ev(), 0},     // exactly 1.5 x noise apart
        {200000, 200768, &identity_ev(), 0},     // either sign
        {200770, 200000, &identity_ev(), 1},     // (770 - 768) / 2 below the EV term
        {200000 + 40000, 200000, &identity_ev(), 2500},  // the EV term (40000 / 16)
        {60000, 50000, &one_ev, 2048},           // 1 EV apart, far beyond the noise
        {1048575, 0, &identity_ev(), 65530},     // limited while built
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fullres) + " vs " + std::to_string(c.halfres));
        // 12 x 12 is too small to filter or smooth: only the build and the blocks run.
        std::vector<int32_t> f(144, c.fullres), s(144, c.halfres), b(144, kOpen);
        std::vector<uint16_t> map(144, 0);
        testing::internal::CaptureStdout();
        alias_map_compute(12, 12, map.data(), f.data(), s.data(), b.data(), kNoise, c.ev->data(),
                          gate_curve().data());
        testing::internal::GetCapturedStdout();
        const int done = std::min(c.expected, alias_map_limit);
        EXPECT_EQ(map[0], c.expected);           // row 0: no block
        EXPECT_EQ(map[5 * 12 + 5], done);        // inside a block
    }
}

TEST(AliasMap, UniformPatchesSmoothToTheirSumAndBlocksCapThem) {
    struct Case {
        int value, smoothed;
    };
    // 1000 smooths to 13574 (below the cap); 2000 to 27152 and 5000 to 67886, which
    // only fits as 65530; the blocks then hold each at most at 15000.
    const Case cases[] = {{1000, 13574}, {2000, 15000}, {5000, 15000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        map_fixture m(40, 40);
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++) m.mark(y, x, c.value);
        m.run();
        EXPECT_EQ(m.printed, "Building alias map...\nFiltering alias map...\nSmoothing alias map...\n");
        EXPECT_EQ(m.at(20, 20), c.smoothed);
        EXPECT_EQ(m.at(20, 21), c.smoothed);
        EXPECT_EQ(m.at(0, 20), c.value);  // rows 0 and 1: built only
    }
}

TEST(AliasMap, IsolatedMarkIsFilteredAway) {
    map_fixture m(40, 40);
    m.mark(20, 20, 5000);
    m.mark(20, 22, 5000);  // five same-colour marks are still too few for the sixth largest
    m.mark(22, 20, 5000);
    m.mark(18, 20, 5000);
    m.mark(20, 18, 5000);
    m.run();
    for (uint16_t v : m.map) EXPECT_EQ(v, 0);

    map_fixture six(40, 40);
    for (int x : {14, 16, 18, 20, 22, 24}) six.mark(20, x, 5000);
    six.run();
    EXPECT_GT(six.at(20, 19), 0);  // six marks survive the filter
}

TEST(AliasMap, GatedPixelIsNotBuiltButTakesItsBlocksLargestValue) {
    map_fixture m(40, 40);
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++) m.mark(y, x, 1000);
    // Pixel (21, 21) is gated: its large difference is not built and it is not smoothed.
    m.f(21, 21) += 16 * 30000;
    m.bright[21 * 40 + 21] = kGated;
    // Pixel (3, 3): gated outside the smoothed region, so only its block changes it.
    m.f(3, 3) += 16 * 30000;
    m.bright[3 * 40 + 3] = kGated;
    m.run();
    EXPECT_EQ(m.at(21, 21), m.at(20, 20));
    EXPECT_EQ(m.at(20, 20), 13574);
    EXPECT_EQ(m.at(3, 3), 1000);
}

TEST(AliasMap, NoWorkingCopyKeepsTheBuiltValues) {
    map_fixture m(40, 40);
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++) m.mark(y, x, 2000);
    scratch_fail_allocations(true);
    m.run();
    scratch_fail_allocations(false);
    for (uint16_t v : m.map) EXPECT_EQ(v, 2000);
    EXPECT_EQ(m.printed, "Building alias map...\n");
}

TEST(AliasMap, SameMapForAnyThreadCount) {
    std::vector<uint64_t> hashes;
    for (int threads : {1, 2, int(std::thread::hardware_concurrency())}) {
        corvex::frame_pool_thread_limit limit(threads);
        map_fixture m(301, 203);
        std::mt19937 rng(9);
        for (int y = 0; y < m.height; y++)
            for (int x = 0; x < m.width; x++) {
                m.mark(y, x, int(rng() % 4000));
                if (rng() % 5 == 0) m.bright[size_t(y) * m.width + x] = kGated;
            }
        m.run();
        uint64_t h = 1469598103934665603ull;
        for (uint16_t v : m.map) h = (h ^ v) * 1099511628211ull;
        hashes.push_back(h);
    }
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_EQ(hashes[0], hashes[2]);
}


// Through the half-resolution blending: the map is made from the two smoothed
// images with the dark noise and the curve for the frame's black level.
TEST(AliasMap, HalfresBlendBuildsItFromTheSmoothedImages) {
    constexpr int W = 64, H = 48, black = 2048 * 64, white = 15000 * 64;
    const size_t n = size_t(W) * H;
    std::mt19937 rng(21);
    // Levels a few dozen 14-bit units above black: smoothed by the chroma
    // step and below the curve gate.
    std::vector<int32_t> bright(n), dark(n), fullres(n);
    for (size_t i = 0; i < n; i++) {
        bright[i] = black + 64 * 40 + int32_t(rng() % 1500);
        dark[i] = bright[i];
        fullres[i] = bright[i] + int32_t(rng() % 4000) - 2000;
    }
    std::vector<int32_t> fullres_smooth(n), halfres(n), halfres_smooth(n);
    std::vector<int32_t> scratch(size_t(dual_iso_chroma_scratch_size(W, H)));
    std::vector<uint16_t> clip(n), map(n, 0);
    raw_format g{};
    g.raw_width = g.pitch = g.active_right = W;
    g.raw_height = g.active_bottom = H;
    testing::internal::CaptureStdout();
    ASSERT_EQ(dual_iso_halfres_blend(g, fullres.data(), fullres_smooth.data(), halfres.data(), halfres_smooth.data(),
                                     map.data(), dark.data(), bright.data(), clip.data(), kNoise, 0xFFFFF, 3.0, 10.0,
                                     black, white, 5, scratch.data()),
              1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Chroma smoothing...\nBuilding alias map...\nFiltering alias map...\n"
                           "Smoothing alias map...\n"),
              std::string::npos)
        << printed;

    std::vector<int32_t> raw2ev(DUAL_ISO_RAW2EV_SIZE), ev2raw(DUAL_ISO_EV2RAW_SIZE);
    dual_iso_build_tables(raw2ev.data(), ev2raw.data(), black, white);
    std::vector<double> curve(DUAL_ISO_CURVE_SIZE);
    {
        std::lock_guard<std::mutex> hold(dual_iso_fullres_curve().lock);
        const double* c = get_fullres_curve(black);
        curve.assign(c, c + DUAL_ISO_CURVE_SIZE);
    }
    auto expected = [&](const std::vector<int32_t>& f, const std::vector<int32_t>& s) {
        std::vector<uint16_t> m(n, 0);
        testing::internal::CaptureStdout();
        alias_map_compute(W, H, m.data(), f.data(), s.data(), bright.data(), kNoise, raw2ev.data(), curve.data());
        testing::internal::GetCapturedStdout();
        return m;
    };
    EXPECT_TRUE(map == expected(fullres_smooth, halfres_smooth));
    EXPECT_FALSE(map == expected(fullres, halfres));  // the smoothing changed what the map sees
    EXPECT_GT(*std::max_element(map.begin(), map.end()), 0);
}

}  // namespace
