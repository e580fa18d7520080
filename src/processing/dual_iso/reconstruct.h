// The full dual-ISO reconstruction: a 16-bit frame whose row pairs were
// recorded alternately at two ISO settings becomes, in place, one frame with
// the dynamic range of both, on four times the 14-bit scale.
#pragma once
#include <cstdint>

#include "container/frame_headers.h"

// Entry of the frame producer (declared in processing/corrections.h):
// dual_iso_full(hdr, frame, interpolation_method, fullres, alias_map, chroma_smooth)
// returns 1 with the frame rebuilt and hdr's black and white level times 4, or
// 0 with hdr unchanged (the frame then holds its input, plus the row-wise
// focus-pixel repair when the detection had passed). Never throws.

// The pipeline on a working copy of the frame's raw_format (raw_width = pitch =
// active_right = width, raw_height = active_bottom = height, active_top =
// active_left = 0). 1 when the frame was rewritten; 0 when the pipeline
// stopped or memory ran out ("Not enough memory for the dual ISO
// reconstruction\n"), the frame then holding what it held on entry. Prints its
// diagnostics and refusals on standard output.
int dual_iso_reconstruct(raw_format copy, uint16_t* frame, int interpolation_method, int fullres, int alias_map,
                         int chroma_smooth);

// The 20-bit working frame: (sample & 0x3FFF) << 6 per sample. The array is new
// (free it with std::free); null when it cannot be allocated.
int32_t* dual_iso_to_20bit(raw_format copy, const uint16_t* frame);
// The same into an array of raw_width x raw_height values.
void dual_iso_to_20bit_into(raw_format copy, const uint16_t* frame, int32_t* working_frame);
// Back to 16 bits: each working value read as unsigned, divided by 16 and
// rounded half up, limited to 0..65535.
void dual_iso_to_16bit(raw_format copy, uint16_t* frame, const int32_t* working_frame);

// The working copy that dual_iso_full hands to the pipeline.
raw_format dual_iso_working_copy(const frame_headers* hdr);

// Full reconstructions allowed to run at once; further ones wait. Each holds
// its working images (about 32 bytes per pixel) while it runs.
constexpr int DUAL_ISO_CONCURRENT_RECONSTRUCTIONS = 2;
// The most reconstructions that have held their working images at once.
int dual_iso_peak_reconstructions();

// Bytes of working memory one reconstruction of a W x H frame allocates before
// the exposure matching (the edge-directed interpolation holds about 21 more
// a pixel while it runs); 0 when the size does not fit the address space.
uint64_t dual_iso_working_bytes(int width, int height, int fullres, int alias_map, int chroma_smooth);
