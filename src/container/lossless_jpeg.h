// Decoder for the lossless (SOF3) JPEG streams of compressed frames.
#pragma once
#include <cstddef>
#include <cstdint>

struct lj92_decoder;

constexpr int LJ92_OK = 0;
constexpr int LJ92_CORRUPT = -1;
constexpr int LJ92_NO_MEMORY = -2;
constexpr int LJ92_NO_DECODER = -3;

// On success *decoder, *x (samples per line), *y (lines) and *p (precision) are set.
int lj92_decoder_open(lj92_decoder** decoder, const uint8_t* stream, int length, int* x, int* y, int* p);
// Decodes the scan into x * y samples at `output`.
int lj92_decode_scan(lj92_decoder* decoder, uint16_t* output);
void lj92_decoder_close(lj92_decoder* decoder);
