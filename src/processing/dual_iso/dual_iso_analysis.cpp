/*
 * Derives the dual-ISO parameters from a frame it only reads, using histograms, ranked samples and
 * standard deviations. Nothing is kept between calls; results travel through return values and the
 * caller's arrays. The one firm order is that dual_iso_detect_pattern must fill flags before
 * dual_iso_white_levels sorts rows by them. Row phases are counted from the top of the frame as y
 * % 4, not from the active area, and every step has to keep to that.
 */
#include "processing/dual_iso/dual_iso_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "processing/ev_tables.h"
#include "processing/selection.h"

namespace {

// Matches the 0x3FFF masks below, which keep every histogram index in range.
constexpr int LEVELS_14BIT = 16384;
using histogram = std::vector<int32_t>;

int64_t index_of(const raw_format& g, int64_t x, int64_t y) { return y * int64_t(g.raw_width) + x; }

// The rows the colour-order and pattern steps read: whole groups of four rows
// from the first one at or after active_top + 3 rounded down to a multiple of 4.
struct histogram_rows {
    int64_t first, end;
};
// An active_top of 5 starts at row 8, and a height of 1083 ends at 1080. Whole groups give each
// phase the same number of rows, so running counts can be compared directly; in a supported
// pattern they also give even and odd rows one bright and one dark row per group.
histogram_rows rows_for_histograms(const raw_format& g) {
    return {std::max<int64_t>(0, (int64_t(g.active_top) + 3) & ~int64_t(3)), (int64_t(g.raw_height) / 4) * 4};
}

// Standard deviation with n - 1 in the denominator; 8 with fewer than two samples.
class deviation {
public:
    void add(int64_t v) {
        sum_ += v;
        squares_ += v * v;
        n_++;
    }
    // For 10, 12 and 14 the sums are 36 and 440, the variance (440 - 12 * 36) / 2 = 4 and the
    // result 2. The clamp at zero keeps a rounding error from reaching the square root as a
    // negative number.
    double value() const {
        if (n_ < 2) return 8.0;
        double n = double(n_), mean = double(sum_) / n;
        double var = (double(squares_) - mean * double(sum_)) / (n - 1);
        return std::sqrt(std::max(0.0, var));
    }

private:
    int64_t sum_ = 0, squares_ = 0, n_ = 0;
};

// The optical-black columns: from 8 up to active_left - 8, inside the frame.
int64_t black_columns_end(const raw_format& g) {
    return std::min<int64_t>(int64_t(g.active_left) - 8, g.raw_width);
}

// The k-th largest (k from 0) of a list, through the selection helper on the
// negated values; its error line and 0 when the list is too short.
int kth_largest(std::vector<int>& values, int k) {
    // The list is left negated, so callers must be done with it. For {3, 9, 5} and k = 1 the
    // second smallest of the negated values is -5, which returns 5.
    for (int& v : values) v = -v;
    return -kth_smallest_int(values.data(), int(values.size()), k);
}

}  // namespace

int dual_iso_detect(raw_format g, const uint16_t* frame) {
    raw2ev_double_view t = get_raw2ev_lut_double(g.black_level);
    if (!t) return 0;
    const int64_t black = g.black_level, white = g.white_level, W = g.raw_width, H = g.raw_height;
    // Beyond these the table only repeats its end entries.
    const int64_t table_lo = black - RAW2EV_ZERO, table_hi = black + (RAW2EV_SIZE - RAW2EV_ZERO - 1);
    double sum = 0;
    int64_t count = 0;
    for (int64_t y = 4; y < H; y++) {
        const uint16_t* above = frame + index_of(g, 0, y - 2);
        const uint16_t* row = frame + index_of(g, 0, y);
        for (int64_t x = 2; x < W - 2; x++) {
            const int64_t a = above[x], b = row[x];
            if (!(a > black + 32 || b > black + 32) || a >= white || b >= white) continue;
            // Skipped rather than clamped: two samples past the same end would read equal entries,
            // add a difference of 0 and pull the mean down.
            if (a < table_lo || a > table_hi || b < table_lo || b > table_hi) continue;
            sum += std::fabs(t[b] - t[a]);
            count++;
        }
    }
    if (count == 0) return 0;
    return sum / double(count) > 0.5 ? 1 : 0;
}

int dual_iso_check_rggb(raw_format g, const uint16_t* frame) {
    std::array<histogram, 4> h;
    for (histogram& one : h) one.assign(LEVELS_14BIT, 0);
    const histogram_rows rows = rows_for_histograms(g);
    for (int64_t y = rows.first; y < rows.end; y++) {
        const uint16_t* row = frame + index_of(g, 0, y);
        // Histograms are numbered by position in the 2 x 2 cell: row parity times two plus column
        // parity.
        histogram& even = h[size_t((y % 2) * 2)];
        histogram& odd = h[size_t((y % 2) * 2 + 1)];
        int64_t x = 0;
        for (; x + 1 < g.raw_width; x += 2) {
            even[row[x] & 0x3FFF]++;
            odd[row[x + 1] & 0x3FFF]++;
        }
        if (x < g.raw_width) even[row[x] & 0x3FFF]++;
    }
    // Distances between the running sums: positions 0 and 3 (red and blue in
    // RGGB) against 1 and 2 (the greens).
    int64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, a = 0, b = 0;
    // Each total is the area between two running sums. One sample at 100 against one at 300 adds
    // 200, while 150 against 160 adds only 10. A tie returns 0.
    for (int v = 0; v < LEVELS_14BIT; v++) {
        c0 += h[0][size_t(v)];
        c1 += h[1][size_t(v)];
        c2 += h[2][size_t(v)];
        c3 += h[3][size_t(v)];
        a += std::abs(c0 - c3);
        b += std::abs(c1 - c2);
    }
    return a > b ? 1 : 0;
}

int dual_iso_detect_pattern(raw_format g, const uint16_t* frame, int rggb, int* flags) {
    std::array<histogram, 4> h;
    for (histogram& one : h) one.assign(LEVELS_14BIT, 0);
    const histogram_rows rows = rows_for_histograms(g);
    for (int64_t y = rows.first; y < rows.end; y++) {
        const uint16_t* row = frame + index_of(g, 0, y);
        histogram& phase = h[size_t(y % 4)];
        for (int64_t x = 1 - (y % 2); x < g.raw_width; x += 2) phase[row[x] & 0x3FFF]++;  // the greens
    }

    // Phase 0 stands for all four, since each covers equally many rows. With no rows the total is
    // 0, the walk never runs and the call ends in the detection error.
    int64_t total = 0;
    for (int32_t c : h[0]) total += c;
    const int64_t hi = int64_t(double(total) * 0.998), lo = int64_t(double(total) * 0.05);
    const int64_t black = g.black_level;
    // A quarter of the way from black to 10000: for black 2048 this is 2048 + 7952 / 4 = 4036.
    const int64_t low_limit = black + (10000 - black) / 4;

    // Per phase, the fewest bins from bin 0 whose counts reach the target; the
    // walk only moves forward from one target to the next.
    std::array<int64_t, 4> level{}, reached{}, low{};
    for (int64_t i = 0; i < hi; i++) {
        for (size_t p = 0; p < 4; p++)
            while (reached[p] < i && level[p] < LEVELS_14BIT) reached[p] += h[p][size_t(level[p]++)];
        const int64_t top = *std::max_element(level.begin(), level.end());
        // low follows the levels up to 5 % of the samples, but stops earlier if the brightest
        // phase reaches low_limit.
        if (i < lo && top < low_limit) low = level;
        // Stopping all phases at the same count keeps them comparable before the brightest one
        // clips.
        if (top >= 10000) break;
    }

    std::array<int64_t, 4> spread, sorted;
    // Using the spread instead of the level removes each phase's own offset. Spreads of 8000,
    // 7900, 2000 and 2100 have the median (2100 + 7900) / 2 = 5000, so the flags become 1, 1, 0,
    // 0.
    for (size_t p = 0; p < 4; p++) spread[p] = level[p] - low[p];
    sorted = spread;
    std::sort(sorted.begin(), sorted.end());
    const int64_t median = (sorted[1] + sorted[2]) / 2;
    int bright = 0;
    for (size_t p = 0; p < 4; p++) {
        flags[p] = spread[p] > median ? 1 : 0;
        bright += flags[p];
    }
    std::printf("ISO pattern     : %c%c%c%c %s\n", flags[0] ? 'B' : 'd', flags[1] ? 'B' : 'd',
                flags[2] ? 'B' : 'd', flags[3] ? 'B' : 'd', rggb ? "RGGB" : "GBRG");
    if (bright != 2) {
        std::printf("Bright/dark detection error\n");
        return 0;
    }
    // With exactly two bright phases, this rejects alternating rows such as BdBd and leaves only
    // adjacent bright pairs, wrapping around included.
    if (flags[0] == flags[2] || flags[1] == flags[3]) {
        std::printf("Interlacing method not supported\n");
        return 0;
    }
    return 1;
}

void dual_iso_white_levels(raw_format g, const uint16_t* frame, int* dark_white, int* bright_white,
                           const int* flags) {
    const int64_t capacity = int64_t(g.raw_height) * g.raw_width / 2 / 9;
    std::vector<int> dark, bright;
    dark.reserve(size_t(std::max<int64_t>(capacity, 0)));
    bright.reserve(size_t(std::max<int64_t>(capacity, 0)));
    const int64_t y_end = std::min<int64_t>(g.active_bottom, g.raw_height);
    const int64_t x_end = std::min<int64_t>(g.active_right, g.raw_width);
    // A step of 3 shares no factor with 4 or 2, so rows 0, 3, 6, 9 visit phases 0, 3, 2, 1 and the
    // columns alternate between both colours of a row.
    for (int64_t y = std::max(g.active_top, 0); y < y_end; y += 3) {
        std::vector<int>& list = flags[y % 4] ? bright : dark;
        const uint16_t* row = frame + index_of(g, 0, y);
        for (int64_t x = std::max(g.active_left, 0); x < x_end; x += 3) {
            // A full list keeps replacing its last entry.
            if (int64_t(list.size()) < capacity)
                list.push_back(row[x]);
            else if (!list.empty())
                list.back() = row[x];
        }
    }
    *dark_white = std::clamp(kth_largest(dark, 10) - 100, 10000, 16383);
    *bright_white = std::clamp(kth_largest(bright, 50) - 1500, 5000, 16383);
    std::printf("White levels    : %d %d\n", *dark_white, *bright_white);
}

void dual_iso_noise_levels(raw_format g, const uint16_t* frame, double* levels, double* lowest, double* highest,
                           double* log2_lowest, double* log2_highest) {
    const int64_t x_end = black_columns_end(g);
    const int64_t y_end = std::min<int64_t>(int64_t(g.active_bottom) - 20, g.raw_height);
    for (int i = 0; i < 4; i++) {
        deviation d;
        // Rounding active_top down to a multiple of 4 and adding 20 keeps y % 4 equal to i: an
        // active_top of 30 starts phase 1 at row 49.
        for (int64_t y = std::max<int64_t>(0, (g.active_top / 4) * 4 + 20 + i); y < y_end; y += 4)
            for (int64_t x = 8; x < x_end; x++) d.add(frame[index_of(g, x, y)]);
        levels[i] = d.value();
    }
    std::printf("Noise levels    : %.02f %.02f %.02f %.02f (14-bit)\n", levels[0], levels[1], levels[2], levels[3]);
    *lowest = *std::min_element(levels, levels + 4);
    *highest = *std::max_element(levels, levels + 4);
    *log2_lowest = std::log2(float(*lowest));
    *log2_highest = std::log2(float(*highest));
}

// Pools all four phases, so an offset between them raises the result, unlike the per-phase levels
// above.
double dual_iso_black_noise(raw_format g, const uint16_t* frame) {
    const int64_t x_end = black_columns_end(g);
    const int64_t y_end = std::min<int64_t>(int64_t(g.active_bottom) - 20, g.raw_height);
    deviation d;
    for (int64_t y = std::max<int64_t>(0, int64_t(g.active_top) + 20); y < y_end; y++)
        for (int64_t x = 8; x < x_end; x++) d.add(frame[index_of(g, x, y)]);
    return d.value();
}
