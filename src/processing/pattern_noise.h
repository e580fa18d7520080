// Fixed-pattern-noise removal: column offsets of each Bayer plane, then row
// offsets through the transposed frame. remove_pattern_noise itself is
// declared with the other corrections (processing/corrections.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/malloc_ptr.h"

// Length of the smoothing window: at most half of it (25 plane columns) left
// of its centre and one fewer right of it.
constexpr int PATTERN_NOISE_WINDOW = 50;
// A green-guide step larger than this ends a smoothing window; an edge
// difference larger than this keeps a sample out of its column's offset.
constexpr int PATTERN_NOISE_EDGE = 500;

// Every buffer one pass needs, for planes of cols x rows. Allocated in full
// before the frame is touched, so a failed allocation leaves the frame as it
// came; the row pass reuses it (its planes have the same size, transposed).
struct pattern_noise_scratch {
    malloc_ptr<int16_t> planes[4], smooth[4];
    malloc_ptr<int16_t> guide, diff_a, diff_d;
    // One list of `rows` residuals per plane column, so columns can be
    // gathered at once; afterwards it holds the copy the offset median reorders.
    malloc_ptr<int32_t> lists;
    malloc_ptr<int32_t> offsets;
    // False when any buffer is missing (nothing is left half allocated in use).
    bool allocate(int plane_cols, int plane_rows);
};

// Window of column x in one plane row of the green guide: the columns
// *left + 1 to *right - 1, always including x.
void pattern_noise_window(const int16_t* guide_row, int cols, int x, int window, int* left, int* right);

// The four smoothed planes of planes 0 to 3 (cols x rows each), through the
// guide and difference buffers of `scratch`.
void pattern_noise_smooth(const int16_t* plane0, const int16_t* plane1, const int16_t* plane2,
                          const int16_t* plane3, int16_t* smooth0, int16_t* smooth1, int16_t* smooth2,
                          int16_t* smooth3, int cols, int rows, int window, pattern_noise_scratch& scratch);

// Removes the column offsets of one plane given its smoothed plane.
void pattern_noise_fix_columns(int16_t* plane, const int16_t* smooth, int cols, int rows, int white_level,
                               pattern_noise_scratch& scratch);

// One pass over the four Bayer planes of a W x H image (the last odd column
// or row is left alone): removes the column offsets of each plane in place.
// `scratch` must be allocated for planes of W/2 x H/2.
void pattern_noise_pass(uint16_t* image, int W, int H, int white_level, pattern_noise_scratch& scratch);
