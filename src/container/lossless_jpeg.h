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
// Receives each decoded line (row index, x samples) as soon as it is complete.
typedef void (*lj92_row_sink)(void* context, int64_t row, const uint16_t* samples);
// Decodes the scan line by line into the sink instead of a buffer: the same
// samples and the same result. Lines of a scan that fails part-way may have
// been handed over already.
int lj92_decode_scan_rows(lj92_decoder* decoder, lj92_row_sink sink, void* context);
void lj92_decoder_close(lj92_decoder* decoder);
