// The clip's animated grey preview: ten frames at a quarter size, uncompressed LZW.
#pragma once
#include <cstdint>

#include "container/frame_headers.h"

struct krx_clip;

// File size from frame 0's record; the read side and the producer use the same rule.
uint64_t preview_gif_size(const frame_headers* headers);

// Writes min(size, file size) bytes into out and returns size; 0 (nothing written)
// when frame 0's headers or the chunk set cannot be had or memory runs out.
uint64_t write_preview_gif(const char* krx_path, uint8_t* out, uint64_t size);
// The same from a clip the caller has open: its chunk set and index serve frame
// 0 and all ten frames.
uint64_t write_preview_gif(krx_clip& clip, uint8_t* out, uint64_t size);

// Building blocks, exposed for tests.
void gif_brightness_table(int32_t black_level, uint8_t table[1024]);
// Writes one frame's blocks at out (which must hold gif_frame_bytes(w, h) bytes)
// and returns the number written.
uint64_t gif_write_frame(uint8_t* out, const uint16_t* frame, int frame_width, int w, int h,
                         const uint8_t table[1024]);
uint64_t gif_frame_bytes(int w, int h);
