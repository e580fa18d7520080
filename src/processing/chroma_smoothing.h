// Chroma smoothing of an RGGB frame: red and blue of every cell rewritten at the
// cell's green level plus the median of their differences from green over a
// window of cells, on the EV scale. Greens are never written.
#pragma once
#include <cstdint>

#include "processing/ev_tables.h"

// The three windows, each run over the whole frame: every value read comes from
// source, only frame is written (source and frame have width x height samples).
// A frame too small for the window is left unchanged, and so is every cell when
// the differences cannot be allocated.
void chroma_smooth_2x2(int width, int height, const uint16_t* source, uint16_t* frame, raw2ev_view raw2ev,
                       ev2raw_view ev2raw, int black);
void chroma_smooth_3x3(int width, int height, const uint16_t* source, uint16_t* frame, raw2ev_view raw2ev,
                       ev2raw_view ev2raw, int black);
void chroma_smooth_5x5(int width, int height, const uint16_t* source, uint16_t* frame, raw2ev_view raw2ev,
                       ev2raw_view ev2raw, int black);
