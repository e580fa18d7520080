/*
 * Blends the dark and bright images into a half-resolution image, smooths its colour noise and
 * that of the full-resolution image, and maps the clipped pixels. The blend looks up a weight per
 * bright value in a cached curve, works in EV through the shared tables and converts back to raw.
 * Smoothing needs the finished blend, and the alias map needs the smoothed images, so these steps
 * run in that order under one table lock. The full-resolution curve is a second cache with its own
 * lock, which the caller must already hold.
 */
#include "processing/dual_iso/halfres_blend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "processing/dual_iso/alias_map.h"
#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/frame_pool.h"
#include "processing/selection.h"

namespace {

constexpr int64_t CURVE_GRAIN = 1 << 14;

// x of the blending curves: the distance from black in 14-bit units, at least
// 1, as a single-precision value.
double curve_x(int64_t i, int black) { return double(float(std::max(i / 64.0 - black / 64.0, 1.0))); }

// Rises from 0 at u = 0 through 0.5 at span / 2 to 1 at u = span. Callers clamp u to that interval
// first, since the cosine would turn back down beyond it.
double raised_cosine(double u, double span) { return 0.5 * (1 - std::cos(std::numbers::pi * u / span)); }

// The half-resolution curve depends on the frame's levels, ISO difference and
// overlap, which repeat from frame to frame of a clip, so it is kept and
// rebuilt only when one of them changes in any bit. Guarded by the
// half-resolution table set's lock.
struct halfres_curve_cache {
    bool built = false;
    int black = 0;
    int range = 0;  // white div 64 - black div 64
    double iso_difference = 0;
    double overlap = 0;
    double values[DUAL_ISO_CURVE_SIZE];
};
halfres_curve_cache g_halfres_curve;

// Unlike ==, this finds a NaN equal to a NaN with the same bits, so such a key does not force a
// rebuild, while 0.0 and -0.0 count as different.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Returns the weight of the dark image for each bright value. The weight climbs over the last
// overlap EV before the bright value, raised by the ISO difference, reaches the full range. With
// range 8192 (13 EV), a difference of 3 and an overlap of 4, it is 0 up to 64 units above black,
// 0.5 at 256 and 1 from 1024 on.
const double* halfres_curve(int black, int white, double iso_difference, double overlap) {
    halfres_curve_cache& c = g_halfres_curve;
    const int range = white / 64 - black / 64;
    if (c.built && c.black == black && c.range == range && same_bits(c.iso_difference, iso_difference) &&
        same_bits(c.overlap, overlap))
        return c.values;
    // Cleared before the first value is overwritten and set again only after the keys are stored,
    // so a rebuild that is cut short is never taken for a valid curve.
    c.built = false;
    const double R = std::log2(double(float(range)));
    corvex::frame_pool_for(DUAL_ISO_CURVE_SIZE, CURVE_GRAIN, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; i++) {
            double u = std::log2(curve_x(i, black)) + iso_difference - (R - overlap);
            u = std::clamp(u, 0.0, overlap);
            c.values[i] = raised_cosine(u, overlap);
        }
    });
    c.black = black;
    c.range = range;
    c.iso_difference = iso_difference;
    c.overlap = overlap;
    c.built = true;
    return c.values;
}

// Truncates toward zero and saturates at the int32 limits; NaN gives 0.
int32_t trunc_code(double e) {
    if (!(e == e)) return 0;
    if (e >= double(INT32_MAX)) return INT32_MAX;
    if (e <= double(INT32_MIN)) return INT32_MIN;
    return int32_t(e);
}

// One chroma smoothing pass. The green level and the red and blue differences
// of every cell are computed once into the scratch (three planes of cells), so
// each window only gathers them; every value comes from the input.
template <int Method> void chroma_smooth(int W, int H, const int32_t* in, int32_t* out, const dual_iso_tables_lock& t,
                                         int32_t* scratch) {
    if (in == out || W < 2 || H < 2) return;
    // Halving drops the last column or row of an odd-sized image, so it belongs to no cell.
    const int64_t cw = W / 2, ch = H / 2, cells = cw * ch;
    int32_t* gm = scratch;
    int32_t* dr = scratch + cells;
    int32_t* db = scratch + 2 * cells;
    corvex::frame_pool_for(ch, 16, [&](int64_t r0, int64_t r1) {
        for (int64_t cy = r0; cy < r1; cy++) {
            const int32_t* top = in + 2 * cy * W;
            const int32_t* bottom = top + W;
            for (int64_t cx = 0; cx < cw; cx++) {
                const int64_t x = 2 * cx, i = cy * cw + cx;
                // A cell has red at its top left, blue at its bottom right and the two greens on
                // the other diagonal; their EV mean is the level that red and blue are measured
                // against.
                const int32_t g = (t.ev(top[x + 1]) + t.ev(bottom[x])) / 2;
                gm[i] = g;
                dr[i] = t.ev(top[x]) - g;
                db[i] = t.ev(bottom[x + 1]) - g;
            }
        }
    });
    // Cells with their red site at y = 4, 6, ... < H - 5 and x = 4, 6, ... < W - 4;
    // the 5 x 5 window reaches the blue two cells to the right, so it also needs
    // x + 5 < W (odd widths).
    const int64_t x_end = Method == 5 ? std::min<int64_t>(W - 4, W - 5) : W - 4;
    // Row 2 of the cells is y = 4, which leaves two cells above it for the largest window. For H =
    // 20 the count is 6, so y runs from 4 to 14 and the window's lowest pixel row is 19, the last
    // one.
    const int64_t first_row = 2, row_count = H - 5 > 4 ? (H - 5 - 4 + 1) / 2 : 0;
    corvex::frame_pool_for(row_count, 8, [&](int64_t r0, int64_t r1) {
        int dr_window[25], db_window[25];
        for (int64_t r = r0; r < r1; r++) {
            const int64_t cy = first_row + r, y = 2 * cy;
            for (int64_t x = 4; x < x_end; x += 2) {
                const int64_t cx = x / 2, centre = cy * cw + cx;
                const int32_t g = gm[centre];
                // A skipped cell keeps what out already holds, which is why the caller copies the
                // input there first.
                if (g < 0x10000) continue;
                int n = 0;
                auto take = [&](int64_t dy, int64_t dx) {
                    const int64_t i = (cy + dy) * cw + cx + dx;
                    dr_window[n] = dr[i];
                    db_window[n] = db[i];
                    n++;
                };
                int mr, mb;
                if constexpr (Method == 2) {
                    take(0, 0);
                    take(-1, 0);
                    take(1, 0);
                    take(0, -1);
                    take(0, 1);
                    mr = median_of_5(dr_window);
                    mb = median_of_5(db_window);
                } else {
                    constexpr int reach = Method == 3 ? 1 : 2;
                    for (int dy = -reach; dy <= reach; dy++)
                        for (int dx = -reach; dx <= reach; dx++) take(dy, dx);
                    if constexpr (Method == 3) {
                        mr = median_of_9(dr_window);
                        mb = median_of_9(db_window);
                    } else {
                        mr = median_of_25(dr_window);
                        mb = median_of_25(db_window);
                    }
                }
                const int32_t R = g + mr, B = g + mb;
                // Red and blue are replaced together or not at all, so a cell never pairs a
                // smoothed red with an untouched blue. The cap holds the codes below 14 EV before
                // the table lookup; greens are never written.
                if (R > 0x8000 && B > 0x8000) {
                    out[y * W + x] = t.raw(std::min(R, 0x6FFFF));
                    out[(y + 1) * W + x + 1] = t.raw(std::min(B, 0x6FFFF));
                }
            }
        }
    });
}

}  // namespace

void dual_iso_forget_halfres_curve_for_tests() { g_halfres_curve.built = false; }

int64_t dual_iso_chroma_scratch_size(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    return 3 * int64_t(width / 2) * int64_t(height / 2);
}

void dual_iso_chroma_smooth_2x2(int width, int height, const int32_t* input, int32_t* output,
                                const dual_iso_tables_lock& tables, int32_t* scratch) {
    chroma_smooth<2>(width, height, input, output, tables, scratch);
}
void dual_iso_chroma_smooth_3x3(int width, int height, const int32_t* input, int32_t* output,
                                const dual_iso_tables_lock& tables, int32_t* scratch) {
    chroma_smooth<3>(width, height, input, output, tables, scratch);
}
void dual_iso_chroma_smooth_5x5(int width, int height, const int32_t* input, int32_t* output,
                                const dual_iso_tables_lock& tables, int32_t* scratch) {
    chroma_smooth<5>(width, height, input, output, tables, scratch);
}

void dual_iso_chroma_smooth(raw_format geometry, const int32_t* input, int32_t* output, int method,
                            const dual_iso_tables_lock& tables, int32_t* scratch) {
    const int W = geometry.raw_width, H = geometry.raw_height;
    switch (method) {
    case 2: dual_iso_chroma_smooth_2x2(W, H, input, output, tables, scratch); break;
    case 3: dual_iso_chroma_smooth_3x3(W, H, input, output, tables, scratch); break;
    case 5: dual_iso_chroma_smooth_5x5(W, H, input, output, tables, scratch); break;
    default: std::fprintf(stderr, "Unsupported chroma smooth method\n"); break;
    }
}

// Rebuilds the shared curve only when black differs from the one it was built for. The weight
// reaches 0.5 at 64 14-bit units above black, that is 4096 in 20-bit units: log2(64) - 4 = 2, half
// of the span of 4.
const double* get_fullres_curve(int black) {
    dual_iso_fullres_curve_storage& c = dual_iso_fullres_curve();
    if (c.built_black == black) return c.values;
    // -1 marks the curve as unbuilt while its values are being replaced.
    c.built_black = -1;
    corvex::frame_pool_for(DUAL_ISO_CURVE_SIZE, CURVE_GRAIN, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; i++)
            c.values[i] = raised_cosine(std::clamp(std::log2(curve_x(i, black)) - 4, 0.0, 4.0), 4);
    });
    c.builds++;
    c.built_black = black;
    return c.values;
}

int dual_iso_halfres_blend(raw_format geometry, int32_t* fullres, int32_t* fullres_smooth, int32_t* halfres,
                           int32_t* halfres_smooth, uint16_t* alias_map, const int32_t* dark, const int32_t* bright,
                           uint16_t* clip_map, int dark_noise, int bright_clip, double iso_difference,
                           double dark_range, int black, int white, int chroma_method, int32_t* chroma_scratch) {
    const int64_t W = geometry.raw_width, H = geometry.raw_height, N = W * H;

    // Up to 6 EV of estimate the overlap is taken as 3 EV; beyond, 3 EV less.
    const double O = dark_range - iso_difference;
    const double overlap = O - std::min(3.0, O - 3);
    std::printf("ISO overlap     : %.1f EV (approx)\n", overlap);
    // The negated test also catches a NaN overlap, and it returns before any image is written.
    if (!(overlap >= 0.5)) {
        std::printf("Overlap error\n");
        return 0;
    }
    std::printf("Half-res blending...\n");

    {
        // This lock guards the tables and the cached half-resolution curve, so it spans each step
        // that reads them. It is released at the end of the block, as the clipping map reads only
        // the images.
        dual_iso_tables_lock t(DUAL_ISO_TABLES_HALFRES, black, white);
        const double* curve = halfres_curve(black, white, iso_difference, overlap);
        corvex::frame_pool_for(N, 1 << 15, [&](int64_t p0, int64_t p1) {
            for (int64_t p = p0; p < p1; p++) {
                // The mix is made in EV, so k = 0.5 gives the geometric middle of the exposures
                // rather than their raw average.
                const double k = std::clamp(curve[bright[p] & 0xFFFFF], 0.0, 1.0);
                halfres[p] = t.raw(trunc_code((1 - k) * t.ev(bright[p]) + k * t.ev(dark[p])));
            }
        });

        if (chroma_method != 0) {
            std::printf("Chroma smoothing...\n");
            // Smoothing writes only the red and blue of the cells it accepts, so borders, greens
            // and skipped cells must come from this copy. With chroma_method 0 neither smoothed
            // buffer is written here, and the caller's contents are used as they are.
            if (fullres_smooth != fullres) std::memcpy(fullres_smooth, fullres, size_t(N) * sizeof *fullres);
            if (halfres_smooth != halfres) std::memcpy(halfres_smooth, halfres, size_t(N) * sizeof *halfres);
            dual_iso_chroma_smooth(geometry, fullres, fullres_smooth, chroma_method, t, chroma_scratch);
            dual_iso_chroma_smooth(geometry, halfres, halfres_smooth, chroma_method, t, chroma_scratch);
        }
        if (alias_map)
            dual_iso_alias_map(geometry, alias_map, fullres_smooth, halfres_smooth, bright, dark_noise, black, t);
    }

    // Clipping map: 100 where either exposure clips, spread to the eight
    // neighbours. The unspread value is a function of the two images, so the
    // spread reads them instead of a copy of the map.
    auto clipped = [&](int64_t p) -> int { return (bright[p] >= bright_clip || dark[p] >= white) ? 100 : 0; };
    corvex::frame_pool_for(H, 16, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; y++) {
            // The outer three rows and columns keep their own value without any spread, which also
            // keeps the neighbour reads inside the image.
            const bool inner_row = y >= 3 && y <= H - 4;
            for (int64_t x = 0; x < W; x++) {
                const int64_t p = y * W + x;
                int v = clipped(p);
                if (inner_row && x >= 3 && x <= W - 4) {
                    const int n = clipped(p - 1) + clipped(p + 1) + clipped(p - W) + clipped(p + W);
                    const int d = clipped(p - W - 1) + clipped(p - W + 1) + clipped(p + W - 1) + clipped(p + W + 1);
                    // One clipped side neighbour adds 80 and one clipped diagonal neighbour 64.
                    // With all nine pixels clipped the sum is 100 + 320 + 256 = 676, well within
                    // 16 bits.
                    v += (n * 820) / 1024 + (d * 657) / 1024;
                }
                clip_map[p] = uint16_t(v);
            }
        }
    });
    return 1;
}
