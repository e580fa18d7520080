#include "processing/dual_iso/exposure_match.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "processing/frame_pool.h"
#include "processing/selection.h"

namespace {

// The exponents of the gain search, each the previous one plus 0.002 added in
// double precision, so the last one falls just below 6.
constexpr int count_gain_steps() {
    int n = 0;
    for (double s = 0; s < 6; s += 0.002) n++;
    return n;
}
static_assert(count_gain_steps() == GAIN_STEPS);
constexpr std::array<double, GAIN_STEPS> gain_steps = [] {
    std::array<double, GAIN_STEPS> a{};
    double s = 0;
    for (int i = 0; i < GAIN_STEPS; i++, s += 0.002) a[size_t(i)] = s;
    return a;
}();

// The lower median: for an even count the smaller of the two middle values.
int lower_median(int32_t* values, int n) { return kth_smallest_int(values, n, n % 2 == 0 ? n / 2 - 1 : n / 2); }

int sampled_rows(int height, int first_row) {
    if (first_row >= height - 2) return 0;
    return (height - 3 - first_row) / 3 + 1;
}

int sampled_columns(int width) { return width <= 0 ? 0 : (width + 2) / 3; }

// A double held in 0..0xFFFFF and truncated toward zero; NaN gives 0.
int32_t to_20bit(double v) {
    if (!(v > 0)) return 0;
    if (v >= 0xFFFFF) return 0xFFFFF;
    return int32_t(v);
}

// Truncation toward zero to an int, saturating outside its range (NaN gives 0).
int32_t trunc_to_int(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

}  // namespace

exposure_match_sizes exposure_match_scratch_sizes(int width, int height) {
    exposure_match_sizes s{};
    if (width <= 0 || height <= 0) return s;
    // Sampling starts two rows below the active top, which is 0 or 1.
    s.positions = int64_t(sampled_rows(height, 2)) * sampled_columns(width);
    s.list_capacity = (int64_t(height + 2) * int64_t(width + 2)) / 9;
    s.pair_capacity = s.list_capacity / 50;
    return s;
}

bool exposure_ratio_accepted(double ratio) { return std::isfinite(ratio) && ratio >= 1.2; }

int dual_iso_exposure_match(raw_format geometry, int32_t* working_frame, double* iso_difference, int* bright_clip,
                            const int* flags, const exposure_match_scratch* scratch) {
    const int W = geometry.raw_width, H = geometry.raw_height;
    const int black = geometry.black_level, white = geometry.white_level;
    const int bright_white = *bright_clip;
    if (W <= 0 || H <= 0) return 0;

    std::vector<int32_t> own_storage;
    exposure_match_scratch own{};
    if (!scratch) {
        exposure_match_sizes sz = exposure_match_scratch_sizes(W, H);
        try {
            own_storage.resize(size_t(2 * sz.positions + sz.list_capacity + 2 * sz.pair_capacity + GAIN_STEPS));
        } catch (...) {
            return 0;
        }
        int32_t* p = own_storage.data();
        int32_t* list = p + 2 * sz.positions;
        int32_t* pairs = list + sz.list_capacity;
        own = {p, p + sz.positions, list, pairs, pairs + sz.pair_capacity, pairs + 2 * sz.pair_capacity,
               sz.positions, sz.list_capacity, sz.pair_capacity};
        scratch = &own;
    }

    auto u = [black](int32_t v) { return v / 16 - black / 16; };
    const int top = (white < bright_white ? white : bright_white) / 16 - black / 16;
    const int clip = trunc_to_int(top * 0.95);

    // Sampling: every position gets one measured and one interpolated value; a
    // position next to a clipped pixel holds top in both.
    const int first_row = geometry.active_top + 2;
    const int rows = sampled_rows(H, first_row), cols = sampled_columns(W);
    const int64_t positions = int64_t(rows) * cols;
    if (positions > scratch->positions) return 0;
    int32_t* dark_s = scratch->dark_samples;
    int32_t* bright_s = scratch->bright_samples;
    corvex::frame_pool_for(rows, 16, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; r++) {
            const int y = first_row + int(r) * 3;
            const int32_t* row = working_frame + int64_t(y) * W;
            const int32_t* above = row - 2 * int64_t(W);
            const int32_t* below = row + 2 * int64_t(W);
            const bool bright_row = flags[y % 4] != 0;
            for (int c = 0; c < cols; c++) {
                const int x = c * 3;
                const int a = u(above[x]), cc = u(below[x]), b = u(row[x]);
                const int m = (a < clip && cc < clip) ? (a + cc + 1) / 2 : top;
                const int own_value = m < clip ? b : top;
                const int64_t i = r * cols + c;
                if (bright_row) {
                    dark_s[i] = m;
                    bright_s[i] = own_value;
                } else {
                    bright_s[i] = m;
                    dark_s[i] = own_value;
                }
            }
        }
    });

    // Statistics of the positions whose bright sample is below clip.
    int32_t* list = scratch->list;
    int n = 0;
    for (int64_t i = 0; i < positions && n < scratch->list_capacity; i++)
        if (bright_s[i] < clip) list[n++] = bright_s[i];
    const int mb = lower_median(list, n);
    const int lo = kth_smallest_int(list, n, int(int64_t(n) * 98 / 100));
    const int hi = kth_smallest_int(list, n, int(n * 99.9 * 0.01));
    int nd = 0;
    for (int64_t i = 0; i < positions && nd < scratch->list_capacity; i++)
        if (bright_s[i] < clip) list[nd++] = dark_s[i];
    const int md = lower_median(list, nd);

    // Pairs: the brightest unclipped bright samples with the dark samples beside them.
    int64_t pairs = 0;
    for (int64_t i = 0; i < positions && pairs < scratch->pair_capacity; i++) {
        if (bright_s[i] > lo && bright_s[i] < hi) {
            scratch->pair_dark[pairs] = dark_s[i];
            scratch->pair_bright[pairs] = bright_s[i];
            pairs++;
        }
    }

    // Gain search: each gain's hits are counted on their own, then the best is
    // chosen in order, the first of equal counts (the smaller exponent) winning.
    const int32_t* pd = scratch->pair_dark;
    const int32_t* pb = scratch->pair_bright;
    int32_t* hits = scratch->hits;
    corvex::frame_pool_for(GAIN_STEPS, 64, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; i++) {
            const double g = std::pow(2.0, -gain_steps[size_t(i)]);
            const double off = md - mb * g;
            int32_t h = 0;
            for (int64_t k = 0; k < pairs; k++) {
                const int64_t miss = trunc_to_int(pd[k] - (pb[k] * g + off));
                if (miss < 50 && miss > -50) h++;
            }
            hits[i] = h;
        }
    });
    double g = 0, off = 0;
    int32_t best = 0;
    for (int i = 0; i < GAIN_STEPS; i++) {
        if (hits[i] > best) {
            best = hits[i];
            g = std::pow(2.0, -gain_steps[size_t(i)]);
            off = md - mb * g;
        }
    }

    // Rescaling; zeros stay zero.
    const double off16 = off * 16;
    corvex::frame_pool_for(H, 16, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; y++) {
            int32_t* row = working_frame + y * W;
            if (flags[y % 4]) {
                for (int x = 0; x < W; x++)
                    if (row[x] != 0) row[x] = to_20bit((row[x] - black) * g + black + off16 * g);
            } else {
                for (int x = 0; x < W; x++)
                    if (row[x] != 0) row[x] = to_20bit(row[x] - off16 + off16 * g);
            }
        }
    });

    *bright_clip = trunc_to_int(((white < bright_white ? white : bright_white) - black + off16) * g + black);

    const double ratio = g > 0 ? 1 / g : INFINITY;
    if (!exposure_ratio_accepted(ratio)) {
        std::printf("Doesn't look like interlaced ISO\n");
        return 0;
    }
    *iso_difference = std::log2(double(float(ratio)));
    std::printf("ISO difference  : %.2f EV (%d)\n", *iso_difference, int(std::lround(ratio * 100)));
    std::printf("Black delta     : %.2f\n", off / 4);
    return 1;
}
