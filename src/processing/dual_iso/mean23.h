// Interpolation of each exposure of a matched dual-ISO frame to every pixel by
// the mean23 rule, the border rows and columns it does not reach, and the
// full-resolution image that keeps every pixel's own exposure.
#pragma once
#include <cstdint>

#include "container/krx_blocks.h"

// Fills rows 2..H-3 of the dark and bright images: a pixel keeps its own value
// in the image of its row's class and gets, in the other, the EV mean of two
// vertical same-colour neighbours (red, blue) or of three neighbours (green) of
// the other class. Prints "Interpolation   : mean23\n" on standard output, then
// works under the mean23 table set's lock. Levels in 20-bit units; flags[r % 4]
// is non-zero for a bright row. Needs W >= 5 and H >= 6.
void dual_iso_interpolate_mean23(raw_format geometry, const int32_t* frame, int32_t* dark, int32_t* bright,
                                 int black, int white, int bright_clip, const int* flags);

// Fills the first three and last four rows and the first two and last three
// columns of both images with copies of same-colour frame pixels (later rules
// overwrite earlier ones). Needs W >= 5 and H >= 6.
void dual_iso_fill_borders(raw_format geometry, const int32_t* frame, int32_t* dark, int32_t* bright,
                           const int* flags);

// Every pixel takes its own row's exposure; a bright pixel at or above the
// bright clip level takes the dark value when that is larger. Prints
// "Full-res reconstruction...\n" on standard output.
void dual_iso_fullres_reconstruct(raw_format geometry, int32_t* fullres, const int32_t* dark, const int32_t* bright,
                                  int bright_clip, const int* flags);
