// What the full dual-ISO reconstruction learns from the 16-bit frame before it
// converts it to 20 bits: whether to try at all, the colour order, which row
// phases are bright, the two white levels and the read noise.
//
// Every step takes the working raw_format copy by value: W = raw_width,
// H = raw_height, the active area, and (for the detection and the pattern)
// the 14-bit black and white level. The frame is W x H samples with stride W.
// Lines go to standard output, their labels padded to 16 columns.
#pragma once
#include <cstdint>

#include "container/krx_blocks.h"

// 1 when the reconstruction should be tried: same-colour samples two rows
// apart differ on average (in 1/32768 EV) by more than 0.5. Nearly every
// textured frame passes; the later steps refuse what is not dual ISO. 0 for a
// black level above 16384 (after the EV table's line on standard error) and
// when no pair counts. A pair counts when one sample is above black + 32,
// both are below the white level and both lie inside the EV table.
int dual_iso_detect(raw_format copy, const uint16_t* frame);

// 1 when the frame starts with a red-green row (RGGB), 0 for green-blue (GBRG):
// in RGGB the two green positions are alike and red and blue differ.
int dual_iso_check_rggb(raw_format copy, const uint16_t* frame);

// Fills flags[r mod 4] with 1 for the bright rows and 0 for the dark ones, and
// prints "ISO pattern     : %c%c%c%c %s\n" ('B' or 'd' per phase, then "RGGB"
// when rggb is non-zero, else "GBRG"). 1 for BBdd, dBBd, ddBB and BddB; 0 after
// "Bright/dark detection error\n" (not exactly two bright phases) or
// "Interlacing method not supported\n" (rows two apart alike).
int dual_iso_detect_pattern(raw_format copy, const uint16_t* frame, int rggb, int* flags);

// The clip levels of the dark and the bright rows, 14-bit: the 11th largest
// dark sample - 100 within 10000..16383, the 51st largest bright sample - 1500
// within 5000..16383 (a list too short for its rank takes the lower limit).
// Prints "White levels    : %d %d\n".
void dual_iso_white_levels(raw_format copy, const uint16_t* frame, int* dark_white, int* bright_white,
                           const int* flags);

// Read noise per row phase (14-bit units), from the optical-black columns left
// of the active area; 8 where fewer than two samples exist (always so for the
// working copy, whose active area is the whole frame). Prints
// "Noise levels    : %.02f %.02f %.02f %.02f (14-bit)\n" and gives the lowest
// and highest level with the log2 of each.
void dual_iso_noise_levels(raw_format copy, const uint16_t* frame, double* levels, double* lowest, double* highest,
                           double* log2_lowest, double* log2_highest);

// Standard deviation of the optical-black samples, or 8 with fewer than two.
double dual_iso_black_noise(raw_format copy, const uint16_t* frame);
