// Final blending of a dual-ISO frame: per pixel, the EV mix of the smoothed
// half-resolution image and the full-resolution result, the latter weighted by
// the full-resolution curve of the bright image and by the clipping and alias
// maps, and limited in the deep shadows.
#pragma once
#include <cstdint>

#include "container/krx_blocks.h"

// Writes every pixel of frame. alias_map may be null (as a map of zeros).
// fullres and fullres_smooth may both be null when no full-resolution image was
// made: every pixel then takes the smoothed half-resolution value. Prints
// "Final blending...\n" on standard output. Levels and dark_noise in 20-bit
// units.
void dual_iso_final_blend(raw_format geometry, int32_t* frame, const int32_t* fullres, const int32_t* fullres_smooth,
                          const int32_t* halfres_smooth, const int32_t* dark, const int32_t* bright,
                          const uint16_t* clip_map, const uint16_t* alias_map, int black, int white, int dark_noise);
