// Edge-directed interpolation of a matched dual-ISO frame: each exposure's rows
// are stacked into one mosaic and demosaiced, a grey image of the result shows
// the edges, and where the choice matters (clipped bright pixels, deep-shadow
// dark pixels) the missing exposure is interpolated along the direction in
// which the other exposure's rows vary least.
#pragma once
#include <cstdint>

#include "container/krx_blocks.h"

// Direction d = 0..10 as four points (column offset, row offset): (dx1, 2),
// (dx2, 1), (dx3, -2), (dx4, -3); the row offsets are multiplied by the row's
// side sign. 5 is vertical, d and 10 - d are mirror images.
constexpr int edge_direction_count = 11;
constexpr int edge_vertical = 5;
extern const int edge_directions[edge_direction_count][8];

// Smallest frame width and height the step accepts (the demosaic's limit; the
// search reads up to six columns and three rows beyond the pixel).
constexpr int edge_min_size = 33;

// Side sign of row y: -1 when row y + 1 is of the same class, else +1, so that
// rows y + s, y + 2s, y - 2s and y - 3s are of the other class.
inline int edge_side(const int* flags, int y) {
    return (flags[y % 4] != 0) == (flags[(y + 1) % 4] != 0) ? -1 : 1;
}

// Places every frame row in the stacked image: the dark rows in order from the
// stacked row of the first dark row's parity, then the bright rows from the
// next stacked row of the first bright row's parity, so rows keep their colour
// order and no stacked row holds both classes. Fills row_map[0..height) and
// returns the stacked height (at most height + 2).
int edge_stack_rows(const int* flags, int height, int* row_map);

// Writes the frame rows into the stacked image (stacked_rows x width floats,
// zero-filled by the caller) at their row_map rows, the values at green sites
// halved about black (edge_undo_halving doubles the green plane back).
void edge_stack_frame(const int32_t* frame, int width, int height, int black, const int* row_map, float* stacked);

// Doubles the demosaiced green back about black and limits all three planes
// to 0..0xFFFFF (rows x width each).
void edge_undo_halving(float* red, float* green, float* blue, int width, int rows, int black);

// grey[y][x] from the stacked row that holds frame row y: half green plus a
// quarter of red and of blue, truncated.
void edge_grey_image(const float* red, const float* green, const float* blue, const int* row_map, int width,
                     int height, int32_t* grey);

// How many pixels the search looked at, by kind.
struct edge_search_counts {
    int64_t semi_overexposed = 0;  // bright, at or above the bright clip level: searched
    int64_t not_clipped = 0;
    int64_t deep_shadow = 0;  // dark, curve at most 0.8: searched
    int64_t not_in_shadow = 0;
};

// Direction search over rows and columns 5..size-6. grey_ev is the EV of the
// grey image, addressed as one flat run of width x height values (a column
// past either end of a row reads the neighbouring row). directions holds 5 on
// entry; searched pixels get the direction of the smallest score (lower d on a
// tie). curve is the full-resolution curve, indexed by a 20-bit value. Each
// direction's 11-tap sum slides along the row, exact in integers.
edge_search_counts edge_direction_search(const int32_t* frame, const int32_t* grey_ev, uint8_t* directions,
                                         int width, int height, const int* flags, int bright_clip,
                                         const double* curve);

// The score of direction d at (y, x) with side sign s, summed term by term:
// the plain form the sliding search must match.
int32_t edge_direction_score(const int32_t* grey_ev, int width, int d, int x, int y, int s);

// EV estimate of pixel (y, x) along direction d from one demosaiced plane
// (stacked rows): two thirds of the EV one row away (row y + s), one third of
// the EV two rows away on the other side (row y - 2s).
int dual_iso_edge_ev(const float* const* plane, const int* row_map, int d, int x, int y, int s,
                     const int32_t* raw2ev);

// Rows and columns 2..size-3 of both images: the own image keeps the frame
// value, the other gets the EV mean of the pixel's direction and its two
// neighbours (weights 2, 1, 1) from the plane of the pixel's own colour.
void edge_interpolate(const int32_t* frame, int32_t* dark, int32_t* bright, int width, int height, const int* flags,
                      const uint8_t* directions, const float* const* red, const float* const* green,
                      const float* const* blue, const int* row_map, const int32_t* raw2ev, const int32_t* ev2raw);

// The whole step for the working frame (geometry W x H, every value 0..0xFFFFF):
// fills rows and columns 2..size-3 of the dark and bright images; the border
// step fills the rest. Prints the demosaic's two lines, "Edge-directed
// interpolation...\n" and the two percentage lines on standard output. Levels
// in 20-bit units; flags[r % 4] is non-zero for a bright row.
// Returns 1 when done; 0 with both images untouched when the frame is smaller
// than edge_min_size either way or working memory cannot be had.
int dual_iso_interpolate_amaze_edge(raw_format geometry, const int32_t* frame, int32_t* dark, int32_t* bright,
                                    int black, int white, int bright_clip, const int* flags);
