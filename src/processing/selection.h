// In-place order statistics shared by the pixel corrections. Every helper
// reorders the caller's array; callers use only the returned value.
#pragma once
#include <cstdint>

// The value at position k (from 0) of the ascending order of the n values. An
// invalid call (n <= 0, k < 0 or k >= n) prints "error: kth_smallest_int(n=%d, k=%d)\n"
// on standard output, leaves the array untouched and returns 0.
int kth_smallest_int(int values[], int n, int k);
// The same selection on signed 16-bit values, with its own error line
// "error: kth_smallest_short(n=%d, k=%d)\n".
int kth_smallest_short(int16_t values[], int n, int k);

// Medians of exactly 25, 9 and 5 values (positions 12, 4 and 2 of the sorted
// order) by fixed compare-exchange networks.
int median_of_25(int values[25]);
int median_of_9(int values[9]);
int median_of_5(int values[5]);
