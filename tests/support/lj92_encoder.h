// Test-side lossless (SOF3) JPEG encoder: one component, one Huffman table built
// from the stream's own category counts, one scan, FF 00 stuffing, final byte
// padded with 1 bits.
#pragma once
#include <cstdint>
#include <vector>

// Encodes x * y samples (x per line) of `precision` bits (1..16) with predictor
// 0..7, predicting exactly as the frame decoder does. Differences of 32768 or more
// in magnitude (only possible at 16 bits) use category 16 followed by 16 bits,
// which is what the frame decoder reads; keep such data away from other decoders.
// Arguments outside these ranges (or x, y above 65535) give an empty vector.
std::vector<uint8_t> lj92_encode(const uint16_t* samples, int x, int y, int precision, int predictor);
