// Half-resolution blending of a dual-ISO frame: the EV blend of the bright and
// the dark image over the exposures' overlap, the 20-bit chroma smoothing of
// the full- and half-resolution images, the clipping map, and the
// full-resolution curve that the later blends read.
#pragma once
#include <cstdint>

#include "container/krx_blocks.h"

class dual_iso_tables_lock;

// int32 values of working memory the 20-bit chroma smoothing needs for an
// image of W x H (three values per 2 x 2 cell); 64-bit.
int64_t dual_iso_chroma_scratch_size(int width, int height);

// Blends halfres from bright (shadows, mid-tones) and dark (towards the bright
// clip level) with a raised-cosine weight over the ISO overlap, smooths
// fullres into fullres_smooth and halfres into halfres_smooth when
// chroma_method is not 0, and marks and spreads the clipped pixels in clip_map.
// Prints "ISO overlap     : %.1f EV (approx)\n", "Half-res blending...\n" and,
// when smoothing, "Chroma smoothing...\n" on standard output. Result 1; 0 after
// "Overlap error\n" when the overlap is not at least 0.5 EV (nothing changed).
// A smoothed image given as the same buffer as its source is left as it is.
// chroma_scratch holds dual_iso_chroma_scratch_size values when chroma_method
// is 2, 3 or 5. When alias_map is given (zero-filled), the alias map is built
// into it from the smoothed images under the same table set's lock.
int dual_iso_halfres_blend(raw_format geometry, int32_t* fullres, int32_t* fullres_smooth, int32_t* halfres,
                           int32_t* halfres_smooth, uint16_t* alias_map, const int32_t* dark, const int32_t* bright,
                           uint16_t* clip_map, int dark_noise, int bright_clip, double iso_difference,
                           double dark_range, int black, int white, int chroma_method, int32_t* chroma_scratch);

// The 20-bit chroma smoothing of one image into a separate output that holds a
// copy of it: red and blue of every cell whose green level is at least 2 EV
// become the green level plus the median red and blue differences over the
// method's window of cells (2: the cell and its four nearest, 3: 3 x 3, 5: 5 x 5).
// Any other method prints "Unsupported chroma smooth method\n" on standard error
// and changes nothing; output == input changes nothing. The tables are the
// half-resolution blending's, held by the caller.
void dual_iso_chroma_smooth(raw_format geometry, const int32_t* input, int32_t* output, int method,
                            const dual_iso_tables_lock& tables, int32_t* scratch);
void dual_iso_chroma_smooth_2x2(int width, int height, const int32_t* input, int32_t* output,
                                const dual_iso_tables_lock& tables, int32_t* scratch);
void dual_iso_chroma_smooth_3x3(int width, int height, const int32_t* input, int32_t* output,
                                const dual_iso_tables_lock& tables, int32_t* scratch);
void dual_iso_chroma_smooth_5x5(int width, int height, const int32_t* input, int32_t* output,
                                const dual_iso_tables_lock& tables, int32_t* scratch);

// The full-resolution curve for a black level (20-bit): one weight per 20-bit
// value, 0 up to 16 14-bit units above black, 1 from 256 units on, a raised
// cosine in log2 between. The caller holds dual_iso_fullres_curve().lock (taken
// after its own step lock) while it reads the curve.
const double* get_fullres_curve(int black);

// Tests and benchmarks only: the next blend builds its half-resolution curve
// anew. Must not run while a reconstruction does.
void dual_iso_forget_halfres_curve_for_tests();
