// Frames and levels for the correction fuzzers, taken from the fuzzer's
// bytes (the samples pair by pair, round again when the bytes run out).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/byte_reader.h"

namespace corvex::test {

// count samples, little-endian from data (any size; without two bytes a fixed ramp).
std::vector<uint16_t> fuzz_frame(const uint8_t* data, size_t size, size_t count);

// A signed 32-bit level from four little-endian bytes.
inline int32_t fuzz_int32(const uint8_t* p) { return int32_t(corvex::byte_reader::le32(p)); }

}  // namespace corvex::test
