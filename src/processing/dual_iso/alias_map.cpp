/*
 * Measures per pixel how far two reconstructions of one frame disagree and spreads the marks into
 * 2 x 2 blocks. The map is built in the caller's buffer, filtered into a working copy, smoothed
 * back into the buffer and then levelled in place. Within a pass no piece reads what another piece
 * writes, so their order does not matter. Pixels the curve gate skips keep the caller's value and
 * are still read as neighbours, so the map must arrive initialised.
 */
#include "processing/dual_iso/alias_map.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/fault_cleanup.h"
#include "common/malloc_ptr.h"
#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/dual_iso/halfres_blend.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"

namespace {

constexpr int64_t rows_per_piece = 8;
// Pixels whose full-resolution weight is above this are left to the full-resolution image anyway.
constexpr double curve_gate = 0.8;

// The 37 same-colour offsets (2a, 2b) with a*a + b*b <= 10.
struct disc_offsets {
    // The bound keeps (3, 1) and drops (3, 2), which leaves 37 of 49 candidates. No offset exceeds
    // 6, the margin the filter keeps from every edge; a larger disc needs bigger arrays and a
    // wider margin.
    int dy[37], dx[37];
    constexpr disc_offsets() : dy(), dx() {
        int n = 0;
        for (int a = -3; a <= 3; a++)
            for (int b = -3; b <= 3; b++)
                if (a * a + b * b <= 10) {
                    dy[n] = 2 * a;
                    dx[n] = 2 * b;
                    n++;
                }
    }
};
constexpr disc_offsets disc;

// Sixth largest of the disc around n, equal values counted one by one.
inline uint16_t sixth_largest(const uint16_t* map, int64_t n, const int64_t* offset) {
    // Zeros are a valid start because the values are unsigned and 37 always follow. Five marked
    // pixels among zeros still give 0; a sixth lets its value through.
    uint16_t top[6] = {};  // descending
    for (int i = 0; i < 37; i++) {
        uint16_t v = map[n + offset[i]];
        if (v <= top[5]) continue;
        int j = 5;
        for (; j > 0 && top[j - 1] < v; j--) top[j] = top[j - 1];
        top[j] = v;
    }
    return top[5];
}

// Neighbours at one distance from the centre, with factors in 1/1024. The weights are not
// normalised: a flat area of 100 smooths to 1354.
struct ring {
    int points;
    int dy[8], dx[8];
    int factors;
    int factor[3];
};
const ring rings[] = {
    {4, {0, 0, 2, -2}, {2, -2, 0, 0}, 2, {820, 421}},
    {4, {2, 2, -2, -2}, {2, -2, 2, -2}, 3, {674, 657, 173}},
    {8, {2, 2, -2, -2, 6, 6, -6, -6}, {6, -6, 6, -6, 2, -2, 2, -2}, 2, {111, 57}},
    {4, {0, 0, 6, -6}, {6, -6, 0, 0}, 1, {139}},
};

}  // namespace

void alias_map_compute(int width, int height, uint16_t* alias_map, const int32_t* fullres_smooth,
                       const int32_t* halfres_smooth, const int32_t* bright, int dark_noise, const int32_t* raw2ev,
                       const double* curve) {
    const int64_t w = width, pixels = int64_t(width) * height;
    auto open = [&](int64_t p) { return curve[bright[p] & DUAL_ISO_RAW_MAX] <= curve_gate; };
    auto ev = [raw2ev](int32_t v) { return raw2ev[std::clamp<int32_t>(v, 0, DUAL_ISO_RAW_MAX)]; };

    std::printf("Building alias map...\n");
    fault_guarded_block copy_block(scratch_malloc(size_t(pixels), sizeof(uint16_t)));
    const int64_t noise_margin = (3 * int64_t(dark_noise)) / 2;
    corvex::frame_pool_for(pixels, int64_t(1) << 15, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; p++) {
            if (!open(p)) continue;
            const int32_t f = fullres_smooth[p], s = halfres_smooth[p];
            // Both the linear and the EV difference must be large, as the smaller one wins. With f
            // = 5000, s = 4000 and dark_noise = 100 the linear part is (1000 - 150) / 2 = 425; an
            // EV difference of 3200 gives 200, which is stored.
            const int64_t a = std::max<int64_t>(std::abs(int64_t(f) - s) - noise_margin, 0) / 2;
            const int64_t e = std::abs(int64_t(ev(f)) - ev(s)) / 16;
            alias_map[p] = uint16_t(std::min<int64_t>({a, e, alias_map_build_limit}));
        }
    });
    if (!copy_block) return;
    uint16_t* copy = static_cast<uint16_t*>(copy_block.get());
    // The filter writes only gated inner pixels, so the copy needs the built values everywhere
    // else for the smoothing to read.
    std::memcpy(copy, alias_map, size_t(pixels) * sizeof(uint16_t));

    // Filter and smoothing cover rows and columns 6..size-7; nothing on smaller frames.
    const int inner_rows = height - 12, inner_cols = width - 12;
    std::printf("Filtering alias map...\n");
    if (inner_rows > 0 && inner_cols > 0) {
        int64_t offset[37];
        for (int i = 0; i < 37; i++) offset[i] = disc.dy[i] * w + disc.dx[i];
        corvex::frame_pool_for(inner_rows, rows_per_piece, [&](int64_t r0, int64_t r1) {
            for (int64_t y = r0 + 6; y < r1 + 6; y++)
                for (int64_t p = y * w + 6; p < y * w + width - 6; p++)
                    if (open(p)) copy[p] = sixth_largest(alias_map, p, offset);
        });
    }
    std::printf("Smoothing alias map...\n");
    if (inner_rows > 0 && inner_cols > 0) {
        corvex::frame_pool_for(inner_rows, rows_per_piece, [&](int64_t r0, int64_t r1) {
            for (int64_t y = r0 + 6; y < r1 + 6; y++)
                for (int64_t p = y * w + 6; p < y * w + width - 6; p++) {
                    if (!open(p)) continue;
                    int32_t t = copy[p];
                    for (const ring& r : rings) {
                        int32_t sum = 0;
                        for (int i = 0; i < r.points; i++) sum += copy[p + r.dy[i] * w + r.dx[i]];
                        // Each product is truncated on its own; merging a ring's factors into one
                        // would change the result.
                        for (int f = 0; f < r.factors; f++) t += sum * r.factor[f] / 1024;
                    }
                    alias_map[p] = uint16_t(std::min(t, alias_map_build_limit));
                }
        });
    }

    // Blocks: every 2 x 2 block from (2, 2) takes its largest value.
    const int block_rows = (height - 3) / 2;  // y = 2, 4, ... while y < height - 2
    // Height 10 gives three block rows, y = 2, 4 and 6. Pixels outside the blocks keep their
    // earlier values, without the final limit.
    corvex::frame_pool_for(block_rows, rows_per_piece / 2, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; b++) {
            uint16_t* r0 = alias_map + (2 + 2 * b) * w;
            uint16_t* r1 = r0 + w;
            for (int x = 2; x < width - 2; x += 2) {
                const uint16_t m = std::min<uint16_t>(std::max({r0[x], r0[x + 1], r1[x], r1[x + 1]}),
                                                      uint16_t(alias_map_limit));
                r0[x] = r0[x + 1] = r1[x] = r1[x + 1] = m;
            }
        }
    });
}


void dual_iso_alias_map(raw_format geometry, uint16_t* alias_map, const int32_t* fullres_smooth,
                        const int32_t* halfres_smooth, const int32_t* bright, int dark_noise, int black,
                        const dual_iso_tables_lock& tables) {
    // Held until the map is finished, because the curve is read throughout the passes. It is taken
    // after the caller's table lock, an order other code needing both must keep.
    fault_guarded_lock hold(dual_iso_fullres_curve().lock);
    alias_map_compute(geometry.raw_width, geometry.raw_height, alias_map, fullres_smooth, halfres_smooth, bright,
                      dark_noise, tables.raw2ev(), get_fullres_curve(black));
}
