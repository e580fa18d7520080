// Decoding one frame's payload (packed bits, LZMA, lossless JPEG) into 16-bit samples.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "container/frame_headers.h"

// `file` is the chunk-set handle at record->file_number; `dest` holds `size` bytes
// (width * height * 2). Returns `size` on success, 0 on failure.
uint64_t get_image_data(const frame_headers* record, FILE* file, void* dest, uint64_t size);

// get_image_data for a frame buffer of any contents that is published as it
// is: every byte of dest is written, zero where no sample is decoded, and
// zero throughout when the payload cannot be read or decoded. A lossless-JPEG
// image of the frame's size is decoded straight into its frame positions.
uint64_t get_frame_samples(const frame_headers* record, FILE* file, void* dest, uint64_t size);

// Unpacks size / 2 samples of raw_info.bits_per_pixel bits from a packed-bits stream.
uint64_t unpack_raw_pixels(const frame_headers* record, const uint8_t* source, size_t source_length,
                           void* dest, uint64_t size);

// Puts a lossless-JPEG image decoded in split order (src_count samples, rows of x)
// back into frame order: decoded row r goes to frame row (2r mod y) + 2r / y, and
// columns likewise with x. Never reads src past src_count nor writes dst past dst_count.
void krx_split_order_to_frame(const uint16_t* src, uint64_t src_count, uint32_t x, uint32_t y, uint16_t* dst,
                              uint64_t dst_count);
