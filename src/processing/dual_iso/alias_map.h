// The alias map of the full dual-ISO reconstruction: where, in the shadows and
// mid-tones, the full-resolution and the half-resolution image disagree by
// more than their noise explains, so that the final blending takes the
// full-resolution image there.
#pragma once
#include <cstdint>

#include "container/krx_blocks.h"

class dual_iso_tables_lock;

// Largest value while the map is built, and once it is done.
constexpr int alias_map_build_limit = 65530;
constexpr int alias_map_limit = 15000;

// Builds, filters (sixth largest of a disc of 37 same-colour neighbours, which
// removes isolated marks), smooths and finally sets every 2 x 2 block to its
// largest value, at most alias_map_limit. Only pixels whose full-resolution
// curve weight (curve[bright & 0xFFFFF]) is at most 0.8 are built, filtered
// and smoothed. raw2ev is the 20-bit raw-to-EV table of the caller's set,
// which the caller keeps locked. Prints "Building alias map...\n",
// "Filtering alias map...\n" and "Smoothing alias map...\n" on standard output.
// When its working copy cannot be allocated the map keeps the built values.
void alias_map_compute(int width, int height, uint16_t* alias_map, const int32_t* fullres_smooth,
                       const int32_t* halfres_smooth, const int32_t* bright, int dark_noise, const int32_t* raw2ev,
                       const double* curve);

// The same for the working frame, with the full-resolution curve for black
// read under its lock and the EV of the half-resolution blending's table set,
// whose lock the caller holds (tables built for this black level).
void dual_iso_alias_map(raw_format geometry, uint16_t* alias_map, const int32_t* fullres_smooth,
                        const int32_t* halfres_smooth, const int32_t* bright, int dark_noise, int black,
                        const dual_iso_tables_lock& tables);
