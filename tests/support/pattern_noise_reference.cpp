/*
 * Splits the mosaic into four half-size planes, estimates a smooth image along each row with
 * medians that stop at edges, and takes the median difference from it in each column as that
 * column's offset. One pass corrects columns only; the frame is then transposed and passed through
 * again, so that the same code corrects its rows. Samples are held as int16_t between the steps,
 * which is why a frame with a value of 32768 or more is left as it is.
 */
#include "support/pattern_noise_reference.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "processing/selection.h"

namespace corvex::test {

namespace {

using plane = std::vector<int16_t>;

// Planes 1 and 2 are smoothed directly. Planes 0 and 3 are smoothed as differences from the mean
// of those two, and the smoothed mean is added back at the end. The scratch arrays hold 128
// values, so window must not span more.
void reference_smooth(const plane* p, plane* s, int cols, int rows, int window) {
    const size_t n = size_t(cols) * size_t(rows);
    plane g(n), da(n), dd(n);
    for (size_t i = 0; i < n; i++) {
        g[i] = int16_t((int(p[1][i]) + int(p[2][i])) / 2);
        da[i] = int16_t(int(p[0][i]) - int(g[i]));
        dd[i] = int16_t(int(p[3][i]) - int(g[i]));
    }
    int16_t wb[128], wc[128], wa[128], wd[128];
    for (int row = 0; row < rows; row++) {
        const size_t o = size_t(row) * size_t(cols);
        int prev_l = 0, prev_r = 0;
        for (int x = 0; x < cols; x++) {
            const int v = g[o + x];
            // l and r are exclusive bounds. Away from the borders a window of 50 covers x - 25 to
            // x + 24, so r starts at x + 25 and l at x - 26. The nearest value more than 500 away
            // from the one at x pulls its bound in, which keeps the medians on one side of an
            // edge.
            int r = std::min(x + window / 2, cols);
            for (int c = x + 1; c < std::min(x + window / 2, cols); c++)
                if (std::abs(g[o + c] - v) > 500) {
                    r = c;
                    break;
                }
            int l = std::max(0, x - window / 2) - 1;
            for (int c = x - 1; c >= std::max(0, x - window / 2); c--)
                if (std::abs(g[o + c] - v) > 500) {
                    l = c;
                    break;
                }
            // The same bounds select the same samples and so give the same medians. The first
            // column must not take this path: the initial zeros belong to no window, and there is
            // no result to its left.
            if (x > 0 && l == prev_l && r == prev_r) {
                for (int k = 0; k < 4; k++) s[k][o + x] = s[k][o + x - 1];
                continue;
            }
            prev_l = l;
            prev_r = r;
            const int cnt = r - l - 1;
            for (int i = 0; i < cnt; i++) {
                wb[i] = p[1][o + l + 1 + i];
                wc[i] = p[2][o + l + 1 + i];
                wa[i] = da[o + l + 1 + i];
                wd[i] = dd[o + l + 1 + i];
            }
            // Counting from 0, this is the middle of an odd count (5 gives 2) and the lower middle
            // of an even one (50 gives 24).
            const int k = cnt % 2 ? cnt / 2 : cnt / 2 - 1;
            const int mb = kth_smallest_short(wb, cnt, k);
            const int mc = kth_smallest_short(wc, cnt, k);
            const int mda = kth_smallest_short(wa, cnt, k);
            const int mdd = kth_smallest_short(wd, cnt, k);
            const int m = (mb + mc) / 2;
            s[1][o + x] = int16_t(mb);
            s[2][o + x] = int16_t(mc);
            s[0][o + x] = int16_t(mda + m);
            s[3][o + x] = int16_t(mdd + m);
        }
    }
}

void reference_fix_columns(plane& p, const plane& s, int cols, int rows, int white) {
    const int64_t n = int64_t(cols) * rows;
    const size_t total = size_t(n);
    plane residual(total), edge(total, 0);
    std::vector<uint8_t> mask(total);
    for (int64_t i = 0; i < n; i++) residual[size_t(i)] = int16_t(p[size_t(i)] - s[size_t(i)]);
    // The difference runs over the flat index, so in the outer two columns it reaches into the
    // neighbouring row. The first and last two samples of the plane keep 0.
    for (int64_t i = 2; i < n - 2; i++) edge[size_t(i)] = int16_t(p[size_t(i - 2)] - p[size_t(i + 2)]);
    for (int64_t i = 0; i < n; i++)
        mask[size_t(i)] = std::abs(int(edge[size_t(i)])) > 500 || int(p[size_t(i)]) >= white;
    std::vector<int> offsets(static_cast<size_t>(cols)), list(static_cast<size_t>(rows));
    for (int c = 0; c < cols; c++) {
        int cnt = 0;
        for (int r = 0; r < rows; r++) {
            const size_t i = size_t(r) * size_t(cols) + size_t(c);
            if (!mask[i]) list[size_t(cnt++)] = residual[i];
        }
        // A column whose unmasked samples lie 3 above the smooth image gets offset -3. With fewer
        // than 10 such samples it gets 0, so a plane of under 10 rows has no column corrected.
        offsets[size_t(c)] = cnt >= 10 ? -kth_smallest_int(list.data(), cnt, cnt % 2 ? cnt / 2 : cnt / 2 - 1) : 0;
    }
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const size_t i = size_t(r) * size_t(cols) + size_t(c);
            p[i] = int16_t(std::clamp(int(p[i]) + offsets[size_t(c)], -32767, 32767));
        }
    std::vector<int> copy = offsets;
    // Taking the median offset back out keeps the overall level: offsets -4, -4, -4 and -9 have
    // median -4, so three columns end unchanged and the last drops by 5.
    const int med = kth_smallest_int(copy.data(), cols, cols % 2 ? cols / 2 : cols / 2 - 1);
    for (int64_t i = 0; i < n; i++) p[size_t(i)] = int16_t(std::clamp(int(p[size_t(i)]) - med, 0, 32760));
}

}  // namespace

void reference_pattern_noise_pass(uint16_t* image, int W, int H, int white_level) {
    // With an odd W or H the last column or row is in no plane and keeps its values.
    const int cols = W / 2, rows = H / 2;
    plane p[4], s[4];
    for (int k = 0; k < 4; k++) {
        p[k].resize(size_t(cols) * size_t(rows));
        s[k].resize(size_t(cols) * size_t(rows));
        // k / 2 is the row and k % 2 the column inside each 2 x 2 cell, so plane 2 takes row 1,
        // column 0.
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++)
                p[k][size_t(y) * cols + x] = int16_t(image[size_t(2 * y + k / 2) * W + 2 * x + k % 2]);
    }
    reference_smooth(p, s, cols, rows, 50);
    for (int k = 0; k < 4; k++) reference_fix_columns(p[k], s[k], cols, rows, white_level);
    for (int k = 0; k < 4; k++)
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++)
                image[size_t(2 * y + k / 2) * W + 2 * x + k % 2] = uint16_t(p[k][size_t(y) * cols + x]);
}

void reference_remove_pattern_noise(uint16_t* frame, int width, int height, int white_level) {
    if (width < 4 || height < 4 || white_level >= 32768) return;
    const size_t n = size_t(width) * size_t(height);
    if (*std::max_element(frame, frame + n) >= 32768) return;
    reference_pattern_noise_pass(frame, width, height, white_level);
    // t is height samples wide and width samples high, so its columns are the frame's rows.
    // Samples written by the first pass are at most 32760 and still fit int16_t in the second.
    std::vector<uint16_t> t(n);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) t[size_t(x) * height + y] = frame[size_t(y) * width + x];
    reference_pattern_noise_pass(t.data(), height, width, white_level);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) frame[size_t(y) * width + x] = t[size_t(x) * height + y];
}

}  // namespace corvex::test
