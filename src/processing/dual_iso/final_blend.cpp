/*
 * Mixes the half-resolution and full-resolution values of each pixel in EV, then turns the mix
 * back into a raw value. The table lock is taken first and the curve lock second, and both last
 * past the parallel loop, whose workers read the tables and the curve. A worker writes only
 * frame[p] for its own range, so ranges can run in any order.
 */
#include "processing/dual_iso/final_blend.h"

#include <algorithm>
#include <cstdio>

#include "common/fault_cleanup.h"
#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/dual_iso/halfres_blend.h"
#include "processing/frame_pool.h"

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The range tests come before the cast, because casting an out-of-range double to an integer is
// undefined.
int32_t held_code(double e) {
    if (!(e == e)) return 0;
    if (e <= DUAL_ISO_EV_MIN) return DUAL_ISO_EV_MIN;
    if (e >= DUAL_ISO_EV_MAX) return DUAL_ISO_EV_MAX;
    return int32_t(e);
}

}  // namespace

void dual_iso_final_blend(raw_format geometry, int32_t* frame, const int32_t* fullres, const int32_t* fullres_smooth,
                          const int32_t* halfres_smooth, const int32_t* dark, const int32_t* bright,
                          const uint16_t* clip_map, const uint16_t* alias_map, int black, int white, int dark_noise) {
    const int64_t N = int64_t(geometry.raw_width) * geometry.raw_height;
    dual_iso_tables_lock t(DUAL_ISO_TABLES_FINAL, black, white);
    dual_iso_fullres_curve_storage& curve_storage = dual_iso_fullres_curve();
    // Recorded, so that an operation guard lets go of it after a fault: every
    // later reconstruction needs it.
    fault_guarded_lock curve_hold(curve_storage.lock);
    const double* curve = get_fullres_curve(black);
    std::printf("Final blending...\n");

    const bool have_fullres = fullres && fullres_smooth;
    // A noise of 0 would divide by zero; the pipeline always passes a positive one.
    const double shadow_scale = 4.0 * (dark_noise > 0 ? dark_noise : 1);
    corvex::frame_pool_for(N, 1 << 15, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; p++) {
            if (!have_fullres) {
                frame[p] = t.raw(t.ev(halfres_smooth[p]));
                continue;
            }
            const double cv = curve[bright[p] & 0xFFFFF];
            const double aw = alias_map ? clamp01(alias_map[p] / 15000.0) : 0;
            // A clip_map value of 100 gives 0.5; 200 or more gives 1.
            const double ow = clamp01(clip_map[p] * 0.005);
            const double a = std::max(aw, ow);
            const double t_smooth = std::max(ow, 1 - cv);
            const double m0 = std::max(cv, a);
            // Once the mean of both exposures is 4 times dark_noise above black, v no longer
            // limits m. At twice the noise m is at most 0.5, and at or below black it is 0, which
            // leaves the half-resolution value alone.
            const double v = (((int64_t(dark[p]) + bright[p]) / 2) - black) / shadow_scale;
            const double m = std::max(0.0, std::min(m0, v));
            const double F = (1 - t_smooth) * t.ev(fullres[p]) + t_smooth * t.ev(fullres_smooth[p]);
            const double e = (1 - m) * t.ev(halfres_smooth[p]) + m * F;
            frame[p] = t.raw(held_code(e));
        }
    });
}
