#include "processing/amaze_demosaic.h"
#include "support/address_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr float kWhite = 65535.0f;
// The dual-ISO steps feed 20-bit samples: 16 times the nominal white.
constexpr float kHighlight = 16.0f;

struct rgb {
    float r, g, b;
};

enum class scene { flat_grey, flat_colour, gradient, ramp, edge0, edge90, edge10, edge45, disk, stripes, nyquist, noise };

const char* scene_name(scene s) {
    switch (s) {
        case scene::flat_grey: return "flat_grey";
        case scene::flat_colour: return "flat_colour";
        case scene::gradient: return "gradient";
        case scene::ramp: return "ramp";
        case scene::edge0: return "edge0";
        case scene::edge90: return "edge90";
        case scene::edge10: return "edge10";
        case scene::edge45: return "edge45";
        case scene::disk: return "disk";
        case scene::stripes: return "stripes";
        case scene::nyquist: return "nyquist";
        case scene::noise: return "noise";
    }
    return "?";
}

uint32_t hash32(uint32_t v) {
    v ^= v >> 16; v *= 0x7feb352dU; v ^= v >> 15; v *= 0x846ca68bU; v ^= v >> 16;
    return v;
}

// True colour of a scene at (row, col), white = 1.
rgb scene_at(scene s, int r, int c, int w, int h) {
    const float pi = 3.14159265f;
    const float y = float(r) - 0.5f * float(h), x = float(c) - 0.5f * float(w);
    auto step = [](float d) { return d < 0 ? 0.2f : 0.7f; };
    switch (s) {
        case scene::flat_grey: return {0.5f, 0.5f, 0.5f};
        case scene::flat_colour: return {0.3f, 0.5f, 0.2f};
        case scene::gradient: {
            // Smooth luminance with a slowly drifting tint, as natural scenes are: the colour
            // differences vary far more slowly than the channels.
            const float l = 0.5f + 0.25f * std::sin(2 * pi * (c / 97.0f + r / 113.0f)) +
                            0.1f * std::cos(2 * pi * (c / 71.0f - r / 83.0f));
            return {l * (1.0f + 0.2f * std::sin(2 * pi * (c / 230.0f + r / 190.0f))), l,
                    l * (0.8f + 0.15f * std::cos(2 * pi * (c / 170.0f - r / 260.0f)))};
        }
        case scene::ramp: {
            // Colour differences linear in both directions; scaled so that every channel stays
            // below the highlight threshold at 255 x 161.
            const float u = float(c) / float(w), t = float(r) / float(h);
            return {0.2f + 0.3f * u + 0.15f * t, 0.3f + 0.15f * u + 0.25f * t, 0.5f - 0.15f * u + 0.15f * t};
        }
        case scene::edge0: { const float v = step(x + 0.5f); return {v, v, v}; }
        case scene::edge90: { const float v = step(y + 0.5f); return {v, v, v}; }
        case scene::edge10: {
            const float a = 10.0f * pi / 180;
            const float v = step(x * std::cos(a) + y * std::sin(a) + 0.3f);
            return {v, v, v};
        }
        case scene::edge45: { const float v = step(x + y + 0.5f); return {v, v, v}; }
        case scene::disk: {
            const float rad = 0.3f * float(w < h ? w : h);
            const float v = step(rad * rad - x * x - y * y);
            return {v, v, v};
        }
        case scene::stripes: { const float v = (c / 2) % 2 ? 0.7f : 0.2f; return {v, v, v}; }
        case scene::nyquist: { const float v = c % 2 ? 0.7f : 0.2f; return {v, v, v}; }
        case scene::noise: {
            const uint32_t u = hash32(uint32_t(r) * 7919u + uint32_t(c) * 104729u + 17u);
            const float v = float(u & 0xffff) / 65535.0f * 1.1f;
            return {v, v, v};
        }
    }
    return {0, 0, 0};
}

int cfa_colour(int r, int c) { return (r & 1) + (c & 1); }  // 0 red, 1 green, 2 blue
float channel(const rgb& v, int k) { return k == 0 ? v.r : k == 1 ? v.g : v.b; }

struct image {
    int w = 0, h = 0;
    std::vector<float> cfa;
    std::vector<rgb> truth;
};

image mosaic(scene s, int w, int h, float scale) {
    image im;
    im.w = w; im.h = h;
    im.cfa.resize(size_t(w) * h);
    im.truth.resize(size_t(w) * h);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            rgb v = scene_at(s, r, c, w, h);
            v = {v.r * kWhite * scale, v.g * kWhite * scale, v.b * kWhite * scale};
            im.truth[size_t(r) * w + c] = v;
            im.cfa[size_t(r) * w + c] = channel(v, cfa_colour(r, c));
        }
    return im;
}

struct planes {
    int w = 0, h = 0;
    std::vector<float> p[3];
    float at(int k, int r, int c) const { return p[k][size_t(r) * w + c]; }
};

template <class T>
std::vector<T*> rows(std::vector<T>& v, int w, int h) {
    std::vector<T*> out(h);
    for (int r = 0; r < h; r++) out[r] = v.data() + size_t(r) * w;
    return out;
}

// Hands NaN-filled output planes for `im` to call(input rows, red, green, blue rows).
template <class Call>
planes on_nan_planes(image& im, Call&& call) {
    planes out;
    out.w = im.w; out.h = im.h;
    for (auto& p : out.p) p.assign(size_t(im.w) * im.h, std::numeric_limits<float>::quiet_NaN());
    auto in = rows(im.cfa, im.w, im.h);
    auto r = rows(out.p[0], im.w, im.h), g = rows(out.p[1], im.w, im.h), b = rows(out.p[2], im.w, im.h);
    std::vector<const float*> cin(in.begin(), in.end());
    call(cin.data(), r.data(), g.data(), b.data());
    return out;
}

// Runs the demosaic on NaN-filled planes, its console lines captured.
planes demosaic(image& im, int* result = nullptr, std::string* console = nullptr) {
    return on_nan_planes(im, [&](const float* const* in, float* const* r, float* const* g, float* const* b) {
        testing::internal::CaptureStdout();
        const int res = amaze_demosaic(in, r, g, b, im.w, im.h);
        const std::string text = testing::internal::GetCapturedStdout();
        if (result) *result = res;
        if (console) *console = text;
    });
}

// Reference for "how bad can it be": each missing colour is the mean of the nearest samples
// of that colour in the 3 x 3 neighbourhood (borders clamped).
planes bilinear(const image& im) {
    planes out;
    out.w = im.w; out.h = im.h;
    for (auto& p : out.p) p.assign(size_t(im.w) * im.h, 0.0f);
    for (int r = 0; r < im.h; r++)
        for (int c = 0; c < im.w; c++) {
            float sum[3] = {0, 0, 0};
            int n[3] = {0, 0, 0};
            const int own = cfa_colour(r, c);
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int rr = r + dy, cc = c + dx;
                    if (rr < 0 || cc < 0 || rr >= im.h || cc >= im.w) continue;
                    const int k = cfa_colour(rr, cc);
                    // Green from the four direct neighbours only.
                    if (k == 1 && own != 1 && dy != 0 && dx != 0) continue;
                    sum[k] += im.cfa[size_t(rr) * im.w + cc];
                    n[k]++;
                }
            for (int k = 0; k < 3; k++)
                out.p[k][size_t(r) * im.w + c] =
                    k == own ? im.cfa[size_t(r) * im.w + c] : (n[k] ? sum[k] / float(n[k]) : 0.0f);
        }
    return out;
}

struct stats {
    double rms = 0, max = 0;
};

// Error against the true scene over the pixels at least `margin` from the edges.
stats error_vs_truth(const planes& p, const image& im, int margin) {
    stats s;
    double sum = 0;
    size_t n = 0;
    for (int r = margin; r < im.h - margin; r++)
        for (int c = margin; c < im.w - margin; c++)
            for (int k = 0; k < 3; k++) {
                const double e = std::fabs(double(p.at(k, r, c)) - channel(im.truth[size_t(r) * im.w + c], k));
                sum += e * e;
                n++;
                if (e > s.max) s.max = e;
            }
    s.rms = std::sqrt(sum / double(n));
    return s;
}

// RMS of red minus green and blue minus green: the false colour on a neutral scene.
double false_colour(const planes& p, int margin) {
    double sum = 0;
    size_t n = 0;
    for (int r = margin; r < p.h - margin; r++)
        for (int c = margin; c < p.w - margin; c++) {
            const double g = p.at(1, r, c);
            sum += (p.at(0, r, c) - g) * (p.at(0, r, c) - g) + (p.at(2, r, c) - g) * (p.at(2, r, c) - g);
            n += 2;
        }
    return std::sqrt(sum / double(n));
}

struct size2 {
    int w, h;
};
// The minimum; one whole tile; one pixel into the second tile row and column; odd sizes
// whose last tiles are short (135 and 131 leave fewer than 16 mirrored columns and rows
// in their second tiles).
const size2 kSizes[] = {{33, 33}, {160, 160}, {161, 161}, {255, 129}, {135, 131}};
const scene kScenes[] = {scene::flat_grey, scene::flat_colour, scene::gradient, scene::ramp,
                         scene::edge0,     scene::edge90,      scene::edge10,   scene::edge45,
                         scene::disk,      scene::stripes,     scene::nyquist,  scene::noise};

std::string label(scene s, size2 z, float scale) {
    return std::string(scene_name(s)) + " " + std::to_string(z.w) + "x" + std::to_string(z.h) +
           (scale > 1 ? " highlight" : "");
}

// Every pixel of every plane written and finite, and each site's own colour kept.
void expect_complete_and_own_colour(const planes& p, const image& im, const std::string& what) {
    int bad_written = 0, bad_own = 0;
    for (int r = 0; r < im.h; r++)
        for (int c = 0; c < im.w; c++) {
            for (int k = 0; k < 3; k++)
                if (!std::isfinite(p.at(k, r, c))) bad_written++;
            const int own = cfa_colour(r, c);
            const float in = im.cfa[size_t(r) * im.w + c], out = p.at(own, r, c);
            const float tol = 2e-6f * (std::fabs(in) + std::fabs(p.at(1, r, c))) + 1e-3f;
            if (!(std::fabs(out - in) <= tol)) bad_own++;
        }
    EXPECT_EQ(bad_written, 0) << what;
    EXPECT_EQ(bad_own, 0) << what;
}

TEST(AmazeDemosaic, EveryPixelWrittenAndOwnColourKept) {
    for (float scale : {1.0f, kHighlight})
        for (size2 z : kSizes)
            for (scene s : kScenes) {
                image im = mosaic(s, z.w, z.h, scale);
                int res = 0;
                planes p = demosaic(im, &res);
                ASSERT_EQ(res, 1) << label(s, z, scale);
                expect_complete_and_own_colour(p, im, label(s, z, scale));
            }
}

TEST(AmazeDemosaic, FlatFieldsStayFlat) {
    for (float scale : {1.0f, kHighlight})
        for (size2 z : kSizes)
            for (scene s : {scene::flat_grey, scene::flat_colour}) {
                image im = mosaic(s, z.w, z.h, scale);
                planes p = demosaic(im);
                const stats e = error_vs_truth(p, im, 0);
                EXPECT_LT(e.max, 1e-3 * kWhite * scale) << label(s, z, scale);
            }
}

TEST(AmazeDemosaic, ZeroGivesZero) {
    for (size2 z : kSizes) {
        image im;
        im.w = z.w; im.h = z.h;
        im.cfa.assign(size_t(z.w) * z.h, 0.0f);
        planes p = demosaic(im);
        int nonzero = 0;
        for (const auto& plane : p.p)
            for (float v : plane)
                if (!(v == 0.0f)) nonzero++;
        EXPECT_EQ(nonzero, 0) << z.w << "x" << z.h;
    }
}

TEST(AmazeDemosaic, SmoothScenesCloseToTruth) {
    for (size2 z : kSizes) {
        const std::string what = std::to_string(z.w) + "x" + std::to_string(z.h);
        image im = mosaic(scene::gradient, z.w, z.h, 1.0f);
        planes p = demosaic(im);
        EXPECT_LT(error_vs_truth(p, im, 0).rms, 0.002 * kWhite) << what;
        EXPECT_LT(error_vs_truth(p, im, 4).max, 0.01 * kWhite) << what;
        // Linear colour differences are reproduced all but exactly away from the mirrored edges.
        image ramp = mosaic(scene::ramp, z.w, z.h, 1.0f);
        planes q = demosaic(ramp);
        EXPECT_LT(error_vs_truth(q, ramp, 0).rms, 0.002 * kWhite) << what;
        EXPECT_LT(error_vs_truth(q, ramp, 12).max, 1e-4 * kWhite) << what;
    }
}

TEST(AmazeDemosaic, EdgesHaveFarLessFalseColourThanBilinear) {
    for (size2 z : {size2{160, 160}, size2{161, 161}, size2{255, 129}, size2{135, 131}})
        for (scene s : {scene::edge0, scene::edge90, scene::edge10, scene::edge45, scene::disk, scene::stripes}) {
            image im = mosaic(s, z.w, z.h, 1.0f);
            const double amaze = false_colour(demosaic(im), 2);
            const double base = false_colour(bilinear(im), 2);
            EXPECT_LT(amaze, 0.5 * base) << label(s, z, 1.0f) << ": " << amaze << " vs " << base;
        }
}

// Largest change along the edge direction of a vertical (or horizontal) edge: alternating
// rows (columns) of the mosaic make a zipper pattern where the interpolation picks the
// wrong direction.
double zipper(const planes& p, bool vertical_edge, int margin) {
    double worst = 0;
    const int lines = vertical_edge ? p.w : p.h, along = vertical_edge ? p.h : p.w;
    for (int k = 0; k < 3; k++)
        for (int i = margin; i < lines - margin; i++) {
            float lo = 1e30f, hi = -1e30f;
            for (int j = margin; j < along - margin; j++) {
                const float v = vertical_edge ? p.at(k, j, i) : p.at(k, i, j);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            worst = std::max(worst, double(hi - lo));
        }
    return worst;
}

TEST(AmazeDemosaic, StraightEdgesHaveNoZipper) {
    for (size2 z : {size2{160, 160}, size2{255, 129}})
        for (scene s : {scene::edge0, scene::edge90}) {
            image im = mosaic(s, z.w, z.h, 1.0f);
            const bool vertical = s == scene::edge0;
            const double amaze = zipper(demosaic(im), vertical, 4), base = zipper(bilinear(im), vertical, 4);
            EXPECT_LT(amaze, 0.1 * base) << label(s, z, 1.0f) << ": " << amaze << " vs " << base;
        }
}

// A 180-degree turn maps an even-sized RGGB mosaic onto itself with red and blue swapped.
// The algorithm is not exactly symmetric (the in-place row-order stages, the tile grid, the
// corner mirrors), but a result far from symmetric means a wrong tap. Smooth scenes are left
// out: there the in-place stages' choices between near-equal estimates dominate.
TEST(AmazeDemosaic, HalfTurnGivesNearlyTheHalfTurnedResult) {
    const int w = 200, h = 150;
    for (scene s : {scene::disk, scene::edge10, scene::edge45, scene::noise}) {
        image im = mosaic(s, w, h, 1.0f);
        image turned = im;
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                const size_t j = size_t(h - 1 - r) * w + (w - 1 - c);
                const rgb v = im.truth[size_t(r) * w + c];
                turned.truth[j] = {v.b, v.g, v.r};
                turned.cfa[j] = im.cfa[size_t(r) * w + c];
            }
        planes a = demosaic(im), b = demosaic(turned);
        double diff = 0;
        size_t n = 0;
        for (int r = 20; r < h - 20; r++)
            for (int c = 20; c < w - 20; c++)
                for (int k = 0; k < 3; k++) {
                    diff += std::fabs(a.at(k, r, c) - b.at(2 - k, h - 1 - r, w - 1 - c));
                    n++;
                }
        diff /= double(n);
        double err = 0;
        for (int r = 20; r < h - 20; r++)
            for (int c = 20; c < w - 20; c++)
                for (int k = 0; k < 3; k++) err += std::fabs(a.at(k, r, c) - channel(im.truth[size_t(r) * w + c], k));
        err /= double(n);
        EXPECT_LE(diff, 0.15 * err + 1e-3) << scene_name(s) << ": " << diff << " vs error " << err;
    }
}

TEST(AmazeDemosaic, TwoCallsAreBitIdentical) {
    image im = mosaic(scene::noise, 255, 129, 1.0f);
    planes a = demosaic(im), b = demosaic(im);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(std::memcmp(a.p[k].data(), b.p[k].data(), a.p[k].size() * sizeof(float)), 0);
}

// Nothing carries over from one call to the next: a different image in between, in
// both regimes and at a size with short last tiles, leaves the result unchanged.
TEST(AmazeDemosaic, ResultDoesNotDependOnEarlierCalls) {
    for (float scale : {1.0f, kHighlight}) {
        image a = mosaic(scene::noise, 135, 131, scale), b = mosaic(scene::disk, 300, 200, kHighlight / scale);
        const planes first = demosaic(a);
        demosaic(b);
        const planes again = demosaic(a);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(std::memcmp(first.p[k].data(), again.p[k].data(), first.p[k].size() * sizeof(float)), 0)
                << "plane " << k << " scale " << scale;
    }
}

// Run in a fresh process, where the working block can only come from new address space:
// with the address space capped just above what is in use, the block cannot be had.
TEST(AmazeDemosaic, AllocationFailureIsAFailureResult) {
#ifdef CORVEX_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizers' allocators do not survive an address-space limit";
#endif
    if (std::getenv("CORVEX_AMAZE_NOMEM_CHILD")) {
        image im = mosaic(scene::gradient, 64, 64, 1.0f);
        int res = -1;
        const planes out = on_nan_planes(im, [&](const float* const* in, float* const* r, float* const* g,
                                                 float* const* b) {
            corvex::test::cap_address_space(256u << 10);  // well below the 2.2 MB working block
            res = amaze_demosaic(in, r, g, b, im.w, im.h);
        });
        EXPECT_EQ(res, 0);
        for (const auto& plane : out.p)
            for (float v : plane) ASSERT_TRUE(std::isnan(v)) << "written without a working block";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("CORVEX_AMAZE_NOMEM_CHILD", "1", 1);
        ::execl("/proc/self/exe", "processing_tests", "--gtest_filter=AmazeDemosaic.AllocationFailureIsAFailureResult",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every width and height from the minimum past two tiles, against a minimal and a
// two-tile other side: every pixel written, and (rows allocated apart, so that the address
// sanitizer sees a step past a row's end) nothing read or written outside the rows.
// The sweep of sizes is cut into slices so that ctest runs them side by side
// (one slice alone takes minutes under the thread sanitizer).
class AmazeSizeSweep : public testing::TestWithParam<int> {};
constexpr int sweep_last = 290, sweep_slices = 8;

TEST_P(AmazeSizeSweep, EverySizeWritesEveryPixelAndStaysInsideTheRows) {
    auto run = [](int w, int h) {
        std::vector<std::vector<float>> in(h), out[3];
        std::vector<const float*> in_rows(h);
        std::vector<float*> out_rows[3];
        for (int r = 0; r < h; r++) {
            in[r].resize(size_t(w));
            for (int c = 0; c < w; c++) in[r][c] = float((r * 7 + c * 13) % 17) * 4000.0f;
            in_rows[r] = in[r].data();
        }
        for (int k = 0; k < 3; k++) {
            out[k].assign(size_t(h), std::vector<float>(size_t(w), std::numeric_limits<float>::quiet_NaN()));
            for (auto& row : out[k]) out_rows[k].push_back(row.data());
        }
        testing::internal::CaptureStdout();
        const int res = amaze_demosaic(in_rows.data(), out_rows[0].data(), out_rows[1].data(), out_rows[2].data(), w, h);
        testing::internal::GetCapturedStdout();
        int unwritten = 0;
        for (int k = 0; k < 3; k++)
            for (const auto& row : out[k])
                for (float v : row) unwritten += !std::isfinite(v);
        EXPECT_EQ(res, 1) << w << "x" << h;
        EXPECT_EQ(unwritten, 0) << w << "x" << h;
    };
    for (int n = amaze_min_size + GetParam(); n <= sweep_last; n += sweep_slices)
        for (int other : {amaze_min_size, 161}) {
            run(n, other);
            run(other, n);
        }
}
INSTANTIATE_TEST_SUITE_P(Slices, AmazeSizeSweep, testing::Range(0, sweep_slices));

TEST(AmazeDemosaic, RefusesImagesUnder33RowsOrColumns) {
    for (size2 z : {size2{32, 100}, size2{100, 32}, size2{32, 32}, size2{1, 1}}) {
        image im = mosaic(scene::gradient, z.w, z.h, 1.0f);
        int res = -1;
        std::string console;
        planes p = demosaic(im, &res, &console);
        EXPECT_EQ(res, 0);
        EXPECT_EQ(console, "");
        for (const auto& plane : p.p)
            for (float v : plane) ASSERT_TRUE(std::isnan(v)) << "written into a refused " << z.w << "x" << z.h;
    }
}

TEST(AmazeDemosaic, PrintsStartAndTimingLines) {
    image im = mosaic(scene::gradient, 300, 200, 1.0f);
    std::string console;
    demosaic(im, nullptr, &console);
    EXPECT_TRUE(std::regex_match(console, std::regex("AMaZE interpolation \\.\\.\\.\nAmaze took [0-9]+\\.[0-9]{2} s\n")))
        << console;
}

TEST(AmazeDemosaic, FullHdFrame) {
    // One busy 1920 x 1080 frame: a gradient with a disk and a slanted edge, both regimes.
    const int w = 1920, h = 1080;
    for (float scale : {1.0f, kHighlight}) {
        image im = mosaic(scene::gradient, w, h, scale);
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                const rgb d = scene_at(scene::disk, r, c, w, h), e = scene_at(scene::edge10, r, c, w, h);
                if (d.g < 0.5f && e.g < 0.5f) continue;
                const float v = (d.g > 0.5f ? 0.85f : 0.15f) * kWhite * scale;
                im.truth[size_t(r) * w + c] = {v, v, v};
                im.cfa[size_t(r) * w + c] = v;
            }
        planes p = demosaic(im);
        expect_complete_and_own_colour(p, im, scale > 1 ? "1080p highlight" : "1080p");
        if (scale == 1.0f) {
            EXPECT_LT(error_vs_truth(p, im, 2).rms, 0.5 * error_vs_truth(bilinear(im), im, 2).rms);
        }
    }
}

}  // namespace

namespace {

// A busy mosaic that reaches every branch: noise, Nyquist-rate stripes and checks, edges,
// a smooth ramp, and (scaled) highlights.
image busy_mosaic(int w, int h, float scale) {
    image im = mosaic(scene::gradient, w, h, scale);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const int q = (r * 4 / h) * 4 + c * 4 / w;
            const uint32_t u = hash32(uint32_t(r) * 65537u + uint32_t(c) * 31u + 5u);
            float v;
            switch (q % 6) {
                case 0: v = float(u & 0xffff) / 65535.0f; break;
                case 1: v = c % 2 ? 0.75f : 0.15f; break;
                case 2: v = (r + c) % 2 ? 0.8f : 0.1f; break;
                case 3: v = (r / 3 + c / 5) % 2 ? 0.9f : 0.3f; break;
                case 4: v = float(u % 1000) / 1000.0f * 0.05f + (r % 2 ? 1.2f : 0.4f); break;
                default: continue;
            }
            im.cfa[size_t(r) * w + c] = v * kWhite * scale;
        }
    return im;
}

uint64_t fnv1a(const planes& p) {
    uint64_t h = 1469598103934665603ull;
    for (const auto& plane : p.p)
        for (float v : plane) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            for (int i = 0; i < 4; i++) {
                h ^= (bits >> (8 * i)) & 0xff;
                h *= 1099511628211ull;
            }
        }
    return h;
}

// Only x86-64 without FMA contraction rounds every expression as written, whichever path
// (or build) evaluates it.
#if defined(__FMA__) || !defined(__x86_64__)
constexpr bool kExactRounding = false;
#else
constexpr bool kExactRounding = true;
#endif

// Guards the exact results against speed work: the sums were taken from the first,
// stage-by-stage scalar build.
TEST(AmazeDemosaic, ResultsMatchRecordedChecksums) {
    if (!kExactRounding) GTEST_SKIP() << "floating-point results differ in the last bits on this instruction set";
    struct Case {
        int w, h;
        float scale;
        uint64_t sum;
    };
    const Case cases[] = {
        {300, 200, 1.0f, 0x7b2f5c18c05a50f1ull},
        {300, 200, kHighlight, 0x7a1c1e47702988e4ull},
        {135, 131, 1.0f, 0x32d32fabfbb54063ull},
        {33, 33, 1.0f, 0xe9f83b78b8a61ed3ull},
        {1920, 1080, 1.0f, 0x6bf6ce0d7db4ea31ull},
    };
    for (const Case& k : cases) {
        image im = busy_mosaic(k.w, k.h, k.scale);
        planes p = demosaic(im);
        EXPECT_EQ(fnv1a(p), k.sum) << k.w << "x" << k.h << " scale " << k.scale;
    }
}

// The vectorised stages against the same stages run one site at a time: every branch
// (busy mosaics in both regimes), short and odd last tiles, and the remainders of rows.
TEST(AmazeDemosaic, FourLanesMatchOneSiteAtATime) {
    if (!kExactRounding) GTEST_SKIP() << "contraction into fused multiply-adds differs between the two paths";
    struct Case {
        int w, h;
        float scale;
    };
    const Case cases[] = {{33, 33, 1.0f},  {33, 47, kHighlight}, {135, 131, 1.0f}, {135, 131, kHighlight},
                          {161, 161, 1.0f}, {255, 129, 1.0f},     {300, 200, kHighlight}, {300, 200, 1e-3f}};
    for (const Case& k : cases) {
        image im = busy_mosaic(k.w, k.h, k.scale);
        planes fast = demosaic(im);
        planes plain = on_nan_planes(im, [&](const float* const* in, float* const* r, float* const* g,
                                             float* const* b) {
            testing::internal::CaptureStdout();
            amaze_demosaic_one_site(in, r, g, b, im.w, im.h);
            testing::internal::GetCapturedStdout();
        });
        for (int p = 0; p < 3; p++) {
            size_t differ = 0, first = 0;
            for (size_t i = 0; i < fast.p[p].size(); i++)
                if (std::memcmp(&fast.p[p][i], &plain.p[p][i], sizeof(float)) != 0 && !differ++) first = i;
            EXPECT_EQ(differ, 0u) << k.w << "x" << k.h << " scale " << k.scale << " plane " << p << ": first at row "
                                  << first / size_t(k.w) << " column " << first % size_t(k.w);
        }
    }
}

}  // namespace
