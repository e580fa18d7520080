// Byte size of a frame's 16-bit samples, shared by getattr (file size) and the
// DNG producer (buffer size) so that the two always agree.
#pragma once
#include <cstdint>

// Frame sizes are handed around as 32-bit signed values further down the
// read path, so anything at or above 2 GiB is refused.
constexpr uint64_t FRAME_SAMPLE_SIZE_LIMIT = uint64_t(1) << 31;

// width x height x 2 computed in 64 bits; false (and *size untouched) when it
// reaches FRAME_SAMPLE_SIZE_LIMIT.
inline bool frame_sample_size(uint32_t width, uint32_t height, uint64_t* size) {
    uint64_t bytes = uint64_t(width) * uint64_t(height) * 2;
    if (bytes >= FRAME_SAMPLE_SIZE_LIMIT) return false;
    *size = bytes;
    return true;
}
