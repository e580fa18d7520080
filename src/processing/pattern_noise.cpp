#include "processing/pattern_noise.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "processing/corrections.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"
#include "processing/selection.h"

namespace {

// Plane rows (or frame rows) per piece of pool work.
constexpr int64_t ROW_GRAIN = 8;
constexpr int64_t COLUMN_GRAIN = 32;

template <typename T> malloc_ptr<T> alloc_array(size_t count) {
    return malloc_ptr<T>(static_cast<T*>(scratch_malloc(count, sizeof(T))));
}

// One smoothing window's values kept sorted while the window slides along a
// row, so its lower median is read off instead of selected anew: the same
// value kth_smallest_short would give for the window's samples. Positions are
// found by counting (branch-free over at most 50 values), not by bisection.
class sorted_window {
public:
    void assign(const int16_t* row, int lo, int hi) {
        n_ = hi - lo + 1;
        std::memcpy(v_, row + lo, size_t(n_) * sizeof(int16_t));
        std::sort(v_, v_ + n_);
    }
    void insert(int16_t x) {
        const int i = count_not_above(x);
        for (int k = n_; k > i; k--) v_[k] = v_[k - 1];
        v_[i] = x;
        n_++;
    }
    void erase(int16_t x) {
        const int i = count_below(x);
        for (int k = i; k < n_ - 1; k++) v_[k] = v_[k + 1];
        n_--;
    }
    // erase(out) then insert(in), moving only the values between the two.
    void replace(int16_t out, int16_t in) {
        int i = count_below(out);
        if (in >= out) {
            const int j = count_not_above(in) - 1;
            for (; i < j; i++) v_[i] = v_[i + 1];
        } else {
            const int j = count_not_above(in);
            for (; i > j; i--) v_[i] = v_[i - 1];
        }
        v_[i] = in;
    }
    // Lower median: position n/2 for odd n, n/2 - 1 for even n.
    int lower_median() const { return v_[(n_ - 1) / 2]; }

private:
    int count_below(int16_t x) const {
        int c = 0;
        for (int k = 0; k < n_; k++) c += v_[k] < x;
        return c;
    }
    int count_not_above(int16_t x) const {
        int c = 0;
        for (int k = 0; k < n_; k++) c += v_[k] <= x;
        return c;
    }

    int16_t v_[128];
    int n_ = 0;
};

// Moves a window from columns [plo, phi] of a row to [lo, hi]; the two overlap.
void slide(sorted_window& w, const int16_t* row, int plo, int phi, int lo, int hi) {
    // The common step, one column in and one out, as one move.
    if (lo == plo + 1 && hi == phi + 1) {
        w.replace(row[plo], row[hi]);
        return;
    }
    // Removals first, so the window never holds more than its larger extent.
    for (int c = plo; c < lo; c++) w.erase(row[c]);
    for (int c = hi + 1; c <= phi; c++) w.erase(row[c]);
    for (int c = lo; c < plo; c++) w.insert(row[c]);
    for (int c = phi + 1; c <= hi; c++) w.insert(row[c]);
}

void smooth_row(const int16_t* p0, const int16_t* p1, const int16_t* p2, const int16_t* p3, int16_t* s0,
                int16_t* s1, int16_t* s2, int16_t* s3, int16_t* g, int16_t* da, int16_t* dd, int cols,
                int window) {
    for (int x = 0; x < cols; x++) {
        g[x] = int16_t((int(p1[x]) + int(p2[x])) / 2);
        da[x] = int16_t(int(p0[x]) - int(g[x]));
        dd[x] = int16_t(int(p3[x]) - int(g[x]));
    }
    sorted_window wb, wc, wa, wd;
    int pl = 0, pr = 0;
    for (int x = 0; x < cols; x++) {
        int l, r;
        pattern_noise_window(g, cols, x, window, &l, &r);
        if (x > 0 && l == pl && r == pr) {
            s0[x] = s0[x - 1];
            s1[x] = s1[x - 1];
            s2[x] = s2[x - 1];
            s3[x] = s3[x - 1];
            continue;
        }
        const int lo = l + 1, hi = r - 1, plo = pl + 1, phi = pr - 1;
        if (x == 0 || lo > phi || hi < plo) {
            wb.assign(p1, lo, hi);
            wc.assign(p2, lo, hi);
            wa.assign(da, lo, hi);
            wd.assign(dd, lo, hi);
        } else {
            slide(wb, p1, plo, phi, lo, hi);
            slide(wc, p2, plo, phi, lo, hi);
            slide(wa, da, plo, phi, lo, hi);
            slide(wd, dd, plo, phi, lo, hi);
        }
        pl = l;
        pr = r;
        const int mb = wb.lower_median(), mc = wc.lower_median();
        const int m = (mb + mc) / 2;
        s1[x] = int16_t(mb);
        s2[x] = int16_t(mc);
        s0[x] = int16_t(wa.lower_median() + m);
        s3[x] = int16_t(wd.lower_median() + m);
    }
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

void transpose(const uint16_t* src, uint16_t* dst, int w, int h) {
    constexpr int T = 32;
    corvex::frame_pool_for((h + T - 1) / T, 1, [&](int64_t b0, int64_t b1) {
        for (int y0 = int(b0) * T; y0 < std::min(h, int(b1) * T); y0 += T)
            for (int x0 = 0; x0 < w; x0 += T)
                for (int y = y0; y < std::min(h, y0 + T); y++)
                    for (int x = x0; x < std::min(w, x0 + T); x++)
                        dst[size_t(x) * size_t(h) + size_t(y)] = src[size_t(y) * size_t(w) + size_t(x)];
    });
}

}  // namespace

bool pattern_noise_scratch::allocate(int plane_cols, int plane_rows) {
    const size_t n = size_t(plane_cols) * size_t(plane_rows);
    for (int k = 0; k < 4; k++) {
        planes[k] = alloc_array<int16_t>(n);
        smooth[k] = alloc_array<int16_t>(n);
        if (!planes[k] || !smooth[k]) return false;
    }
    guide = alloc_array<int16_t>(n);
    diff_a = alloc_array<int16_t>(n);
    diff_d = alloc_array<int16_t>(n);
    lists = alloc_array<int32_t>(n);
    // Both orientations: the row pass has plane_rows columns.
    offsets = alloc_array<int32_t>(size_t(std::max(plane_cols, plane_rows)));
    return guide && diff_a && diff_d && lists && offsets;
}

void pattern_noise_window(const int16_t* g, int cols, int x, int window, int* left, int* right) {
    const int half = window / 2;
    const int v = g[x];
    const int right_end = std::min(x + half, cols);
    int r = x + 1;
    while (r < right_end && std::abs(g[r] - v) <= PATTERN_NOISE_EDGE) r++;
    const int left_end = std::max(0, x - half);
    int l = x - 1;
    while (l >= left_end && std::abs(g[l] - v) <= PATTERN_NOISE_EDGE) l--;
    // An unstopped left scan ends one before its last column, left_end - 1.
    *left = l;
    *right = r;
}

void pattern_noise_smooth(const int16_t* plane0, const int16_t* plane1, const int16_t* plane2,
                          const int16_t* plane3, int16_t* smooth0, int16_t* smooth1, int16_t* smooth2,
                          int16_t* smooth3, int cols, int rows, int window, pattern_noise_scratch& scratch) {
    // Plane rows are independent: each piece reads and writes its own rows only.
    corvex::frame_pool_for(rows, ROW_GRAIN, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; r++) {
            const size_t o = size_t(r) * size_t(cols);
            smooth_row(plane0 + o, plane1 + o, plane2 + o, plane3 + o, smooth0 + o, smooth1 + o, smooth2 + o,
                       smooth3 + o, scratch.guide.get() + o, scratch.diff_a.get() + o, scratch.diff_d.get() + o,
                       cols, window);
        }
    });
}

void pattern_noise_fix_columns(int16_t* plane, const int16_t* smooth, int cols, int rows, int white_level,
                               pattern_noise_scratch& scratch) {
    const int64_t n = int64_t(cols) * rows;
    int32_t* offsets = scratch.offsets.get();
    int32_t* lists = scratch.lists.get();
    // Each piece gathers the residual lists of its own columns, reading row by
    // row; a column's list is in top-to-bottom order whatever the pieces.
    corvex::frame_pool_for(cols, COLUMN_GRAIN, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; c++) offsets[c] = 0;  // counts until the offsets replace them
        for (int64_t r = 0; r < rows; r++) {
            for (int64_t c = c0; c < c1; c++) {
                const int64_t i = r * cols + c;
                // The edge difference runs over the plane as one flat array,
                // across the ends of plane rows.
                const int e = (i >= 2 && i < n - 2) ? int16_t(plane[i - 2] - plane[i + 2]) : 0;
                if (std::abs(e) > PATTERN_NOISE_EDGE || plane[i] >= white_level) continue;
                lists[size_t(c) * size_t(rows) + size_t(offsets[c]++)] = int16_t(plane[i] - smooth[i]);
            }
        }
        for (int64_t c = c0; c < c1; c++) {
            const int count = offsets[c];
            int32_t* list = lists + size_t(c) * size_t(rows);
            offsets[c] = count >= 10 ? -kth_smallest_int(list, count, (count - 1) / 2) : 0;
        }
    });
    // The median of the offsets is taken on a copy: every column still needs its own.
    std::memcpy(lists, offsets, size_t(cols) * sizeof(int32_t));
    const int median = kth_smallest_int(lists, cols, (cols - 1) / 2);
    corvex::frame_pool_for(rows, ROW_GRAIN * 4, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; r++) {
            int16_t* row = plane + r * cols;
            for (int c = 0; c < cols; c++) {
                const int shifted = clamp_int(row[c] + offsets[c], -32767, 32767);
                row[c] = int16_t(clamp_int(shifted - median, 0, 32760));
            }
        }
    });
}

void pattern_noise_pass(uint16_t* image, int W, int H, int white_level, pattern_noise_scratch& scratch) {
    const int cols = W / 2, rows = H / 2;
    int16_t* p[4];
    int16_t* s[4];
    for (int k = 0; k < 4; k++) {
        p[k] = scratch.planes[k].get();
        s[k] = scratch.smooth[k].get();
    }
    // Plane k holds the samples of row parity k / 2 and column parity k % 2.
    auto planes_rows = [&](bool to_planes) {
        corvex::frame_pool_for(rows, ROW_GRAIN * 4, [&](int64_t y0, int64_t y1) {
            for (int64_t y = y0; y < y1; y++)
                for (int k = 0; k < 4; k++) {
                    uint16_t* src = image + size_t(2 * y + k / 2) * size_t(W) + size_t(k % 2);
                    int16_t* dst = p[k] + size_t(y) * size_t(cols);
                    if (to_planes)
                        for (int x = 0; x < cols; x++) dst[x] = int16_t(src[2 * x]);
                    else
                        for (int x = 0; x < cols; x++) src[2 * x] = uint16_t(dst[x]);
                }
        });
    };
    planes_rows(true);
    // Complete before any plane changes: every plane's smoothing reads all four.
    pattern_noise_smooth(p[0], p[1], p[2], p[3], s[0], s[1], s[2], s[3], cols, rows, PATTERN_NOISE_WINDOW,
                         scratch);
    for (int k = 0; k < 4; k++) pattern_noise_fix_columns(p[k], s[k], cols, rows, white_level, scratch);
    planes_rows(false);
}

void remove_pattern_noise(uint16_t* frame, int width, int height, int white_level) {
    std::printf("Fixing pattern noise...\n");
    // Planes need two samples each way, and 16-bit data would turn negative in
    // the signed planes and be clamped away: such frames stay as they came.
    if (!frame || width < 4 || height < 4 || white_level >= 32768) return;
    const size_t n = size_t(width) * size_t(height);
    uint16_t highest = 0;
    for (size_t i = 0; i < n; i++) highest = std::max(highest, frame[i]);
    if (highest >= 32768) return;

    pattern_noise_scratch scratch;
    malloc_ptr<uint16_t> transposed = alloc_array<uint16_t>(n);
    if (!transposed || !scratch.allocate(width / 2, height / 2)) return;

    pattern_noise_pass(frame, width, height, white_level, scratch);
    // Rows of the frame are columns of its transpose.
    transpose(frame, transposed.get(), width, height);
    pattern_noise_pass(transposed.get(), height, width, white_level, scratch);
    transpose(transposed.get(), frame, height, width);
}
