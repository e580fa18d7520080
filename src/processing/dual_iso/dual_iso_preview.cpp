// The quick dual-ISO reconstruction: find the bright row pairs from four
// sparse row histograms, match the two exposures percentile against
// percentile, fit a line between them, bring the bright rows down onto the
// dark rows' scale, fill clipped bright and very dark dark pixels from the
// rows two above and below, and give the frame two more bits.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/malloc_ptr.h"
#include "processing/corrections.h"
#include "processing/focus_pixels.h"
#include "processing/scratch_alloc.h"
#include "processing/value_histogram.h"

namespace {

struct histogram_deleter {
    void operator()(value_histogram* h) const { value_histogram_destroy(h); }
};
using histogram_ptr = std::unique_ptr<value_histogram, histogram_deleter>;

// One row of the case table: the two bright phases and the histograms matched.
struct pattern_case {
    int bright_a, bright_b;  // bright phases
    int bright_hist, dark_hist;
};
constexpr pattern_case kCases[4] = {{2, 3, 2, 0}, {3, 0, 0, 1}, {0, 1, 0, 2}, {1, 2, 2, 0}};

// The first case whose two bright phases each lie above twice both dark
// medians (levels above black, signed; every test strict); -1 for none.
int find_case(const int64_t d[4]) {
    for (int k = 0; k < 4; k++) {
        const pattern_case& c = kCases[k];
        int dark[2], n = 0;
        for (int p = 0; p < 4; p++)
            if (p != c.bright_a && p != c.bright_b) dark[n++] = p;
        bool holds = true;
        for (int b : {c.bright_a, c.bright_b})
            for (int q : dark) holds = holds && d[b] > 2 * d[q];
        if (holds) return k;
    }
    return -1;
}

// dark - black = w (bright - black) + v, and the dark rows' threshold K.
struct exposure_fit {
    double w = 0, v = 0;
    int k = 0;
};

// Pairs of levels at equal running counts of the bright and the dark
// histogram, fitted by a weighted line. False when the fit is degenerate:
// fewer than two pairs, a zero weight sum or denominator, a slope or offset
// that is not finite, or K outside 0..65535.
bool fit_exposures(const value_histogram& bright, const value_histogram& dark, uint32_t total, int black, int white,
                   size_t capacity, exposure_fit* fit) {
    malloc_ptr<int32_t> xs(static_cast<int32_t*>(scratch_malloc(capacity, sizeof(int32_t))));
    malloc_ptr<int32_t> ys(static_cast<int32_t*>(scratch_malloc(capacity, sizeof(int32_t))));
    malloc_ptr<double> ws(static_cast<double*>(scratch_malloc(capacity, sizeof(double))));
    if (!xs || !ys || !ws) return false;

    size_t n = 0;
    uint64_t sb = 0, sd = 0, t = 0;
    int64_t c = 0;
    const double upper = double(total) * 99.99 * 0.01;
    for (int64_t j = 0; j < int64_t(total) && j <= white; j++) {
        sb += bright.counters[j];
        while (sd < sb && c < white) sd += dark.counters[c++];
        if (c >= white) break;
        if (sb - t > 100 && sb > total / 100 && double(sb) < upper && n < capacity) {
            xs.get()[n] = int32_t(j - black);
            ys.get()[n] = int32_t(c - black);
            ws.get()[n] = std::max<double>(0, double(j - black + 100));
            n++;
            t = sb;
        }
    }
    if (n < 2) return false;

    double sw = 0, sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; i++) {
        const double x = xs.get()[i], y = ys.get()[i], w = ws.get()[i];
        sw += w;
        sx += w * x;
        sy += w * y;
        sxy += w * x * y;
        sxx += w * x * x;
    }
    if (sw == 0) return false;
    const double inv = 1 / sw, mx = sx * inv, my = sy * inv;
    const double denominator = inv * sxx - mx * mx;
    if (denominator == 0) return false;
    fit->w = (inv * sxy - my * mx) / denominator;
    fit->v = my - fit->w * mx;
    const double k = 1 / (fit->w * fit->w) + black + fit->v;
    if (!std::isfinite(fit->w) || !std::isfinite(fit->v) || !(k > -1 && k < 65536)) return false;
    fit->k = int(k);
    return true;
}

int not_detected() {
    std::fputs("Could not detect dual ISO interlaced lines\n", stderr);
    return 0;
}

int32_t times_four(int32_t level) { return int32_t(std::clamp<int64_t>(int64_t(level) * 4, INT32_MIN, INT32_MAX)); }

}  // namespace

int dual_iso_preview(frame_headers* hdr, uint16_t* frame, uint64_t size_in_bytes) {
    const int64_t width = hdr->rawi.width, height = hdr->rawi.height;
    const int black = uint16_t(hdr->rawi.raw_info.black_level);
    const int white = uint16_t(hdr->rawi.raw_info.white_level);
    const uint64_t samples = size_in_bytes / 2;
    // Frames too small for the sampled rows and the rows two above and below,
    // levels without a range between them, and buffers shorter than the frame
    // have no pattern to find.
    if (height < 9 || width < 8 || black >= white || samples < uint64_t(width * height)) return not_detected();

    histogram_ptr h[4];
    for (histogram_ptr& one : h) {
        one.reset(value_histogram_create(uint16_t(white)));
        if (!one) return 0;
    }
    // Every fifth row from row 4, its green samples one in two.
    for (int64_t y = 4; y < height - 4; y += 5) {
        const int64_t c = y % 2 == 0 ? 1 : 0;
        value_histogram_add(h[y % 4].get(), frame + y * width + c, uint32_t(width - c), 3);
    }
    int64_t d[4];
    for (int p = 0; p < 4; p++) d[p] = int64_t(value_histogram_median(h[p].get())) - black;
    const int found = find_case(d);
    if (found < 0) return not_detected();
    const pattern_case& pc = kCases[found];

    // The fit reads only the histograms, so it runs before the frame is
    // touched: a degenerate fit leaves the frame as it came.
    exposure_fit fit;
    const size_t capacity = size_t(width) * size_t(height) / 100 + 1;
    if (!fit_exposures(*h[pc.bright_hist], *h[pc.dark_hist], h[0]->total, black, white, capacity, &fit))
        return not_detected();
    for (histogram_ptr& one : h) one.reset();

    fix_focus_pixels(hdr, frame, FOCUS_PIXELS_ROWS_ONLY);

    const double w = fit.w, v = fit.v;
    // A bright level on the dark scale, held in 0..white. Summed left to right:
    // a regrouped sum can round to the other side of an integer.
    auto conv = [&](int p) { return std::clamp((p - black) * w + black + v, 0.0, double(white)); };
    bool bright[4] = {};
    bright[pc.bright_a] = bright[pc.bright_b] = true;
    // Top to bottom: the row two above is already converted, the row two below not yet.
    for (int64_t y = 0; y < height; y++) {
        uint16_t* row = frame + y * width;
        const bool top = y <= 2, bottom = !top && y >= height - 2;
        const uint16_t* above = top ? nullptr : row - 2 * width;
        const uint16_t* below = bottom ? nullptr : row + 2 * width;
        if (bright[y % 4]) {
            for (int64_t x = 0; x < width; x++) {
                const int p = row[x];
                if (p < white)
                    row[x] = uint16_t(int(conv(p)));
                else
                    row[x] = top ? below[x] : bottom ? above[x] : uint16_t((above[x] + below[x]) / 2);
            }
        } else {
            for (int64_t x = 0; x < width; x++) {
                if (row[x] >= fit.k) continue;
                if (top)
                    row[x] = uint16_t(int(conv(below[x])));
                else if (bottom)
                    row[x] = above[x];
                else
                    row[x] = uint16_t(int((above[x] + conv(below[x])) * 0.5));
            }
        }
    }

    // Two more bits; a sample beyond 14 bits saturates instead of wrapping.
    for (uint64_t i = 0; i < samples; i++) frame[i] = uint16_t(std::min(uint32_t(frame[i]) << 2, 65535u));
    hdr->rawi.raw_info.black_level = times_four(hdr->rawi.raw_info.black_level);
    hdr->rawi.raw_info.white_level = times_four(hdr->rawi.raw_info.white_level);
    return 1;
}
