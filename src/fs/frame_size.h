// Byte size of a frame's 16-bit samples, shared by getattr (file size) and the
// DNG producer (buffer size) so that the two always agree.
#pragma once
#include <cstdint>

#include "writers/dng_header.h"

// Sizes and offsets of a frame file are 32-bit signed values further down the
// read path, so the whole file, header area and samples, stays below 2 GiB.
constexpr uint64_t FRAME_FILE_SIZE_LIMIT = uint64_t(1) << 31;

// width x height x 2 computed in 64 bits; false (and *size untouched) when the
// frame file would reach FRAME_FILE_SIZE_LIMIT.
inline bool frame_sample_size(uint32_t width, uint32_t height, uint64_t* size) {
    uint64_t bytes = uint64_t(width) * uint64_t(height) * 2;
    if (bytes + DNG_HEADER_SIZE >= FRAME_FILE_SIZE_LIMIT) return false;
    *size = bytes;
    return true;
}
