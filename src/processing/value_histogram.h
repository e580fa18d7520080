// Counting histogram of 16-bit sample values, for median levels of frames (the
// deflicker step, the dual-ISO preview). General in its maximum and its stride.
#pragma once
#include <cstdint>

struct value_histogram {
    uint16_t max_value;  // highest value with a counter of its own; larger samples count here
    uint32_t total;      // samples counted, as value_histogram_add accounts them
    uint32_t* counters;  // max_value + 1 counters
};

// Zeroed counters and total; null when the histogram or its counters cannot be
// allocated.
value_histogram* value_histogram_create(uint16_t max_value);
// Counts values[0], values[skip + 1], values[2 (skip + 1)], ... below count, each
// clamped to max_value; then total grows by count / (skip + 1).
void value_histogram_add(value_histogram* histogram, const uint16_t* values, uint32_t count, uint16_t skip);
// The first value whose running sum of counters exceeds total / 2; 0 when none does.
uint16_t value_histogram_median(const value_histogram* histogram);
void value_histogram_destroy(value_histogram* histogram);
