/*
 * Picks order statistics by partly reordering the caller's array. Variable lengths go through
 * argument checks into one partitioning template, while the fixed sizes 5, 9 and 25 run a set
 * sequence of sort2 steps whose order matters, since later steps rely on what earlier ones
 * established.
 */
#include "processing/selection.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// Wirth's selection (Hoare's FIND). k is inside [low, high] throughout, so the
// scans stop at the pivot value at the latest and never leave the array.
template <class T>
int kth_smallest(T values[], int n, int k) {
    int low = 0, high = n - 1;
    while (low < high) {
        T x = values[k];
        int i = low, j = high;
        do {
            while (values[i] < x) i++;
            while (x < values[j]) j--;
            // Equal values are swapped too, and i == j still moves both indexes; otherwise the
            // loop would not end.
            if (i <= j) {
                std::swap(values[i], values[j]);
                i++;
                j--;
            }
        } while (i <= j);
        // Now low..j holds values <= x and i..high values >= x, so only the side holding k is
        // kept. If k lies between j and i, both lines fire, low passes high and values[k] is
        // final. For {5, 1, 4} with k = 1, pivot 1 gives {1, 5, 4} and low = 1; pivot 5 then gives
        // {1, 4, 5}, and 4 is returned.
        if (j < k) low = i;
        if (k < i) high = j;
    }
    return values[k];
}

// Compare-exchange without branches (the compiler turns min/max on noisy data
// into mispredicted jumps): the smaller value goes to a.
inline void sort2(int& a, int& b) {
    // The 64-bit difference cannot overflow. With a = 7 and b = 3, d is -4 and the mask keeps it,
    // so lo = 3 and b = 3 + 4 = 7; otherwise the mask is 0 and both stay.
    const int64_t d = int64_t(b) - a;
    const int64_t neg = d >> 63;  // all ones when b < a
    const int lo = int(a + (d & neg));
    b = int(b - (d & neg));
    a = lo;
}

}  // namespace

int kth_smallest_int(int values[], int n, int k) {
    // kth_smallest reads values[k] even when its loop is skipped, so bad arguments must stop here.
    if (n <= 0 || k < 0 || k >= n) {
        std::printf("error: kth_smallest_int(n=%d, k=%d)\n", n, k);
        return 0;
    }
    return kth_smallest(values, n, k);
}

int kth_smallest_short(int16_t values[], int n, int k) {
    if (n <= 0 || k < 0 || k >= n) {
        std::printf("error: kth_smallest_short(n=%d, k=%d)\n", n, k);
        return 0;
    }
    return kth_smallest(values, n, k);
}

int median_of_5(int p[5]) {
    sort2(p[0], p[1]); sort2(p[3], p[4]); sort2(p[0], p[3]); sort2(p[1], p[4]);
    // p[0] and p[4] now hold the smallest and largest of four values, so neither is needed for the
    // median; sorting the middle three leaves it in p[2].
    sort2(p[1], p[2]); sort2(p[2], p[3]); sort2(p[1], p[2]);
    return p[2];
}

int median_of_9(int p[9]) {
    sort2(p[1], p[2]); sort2(p[4], p[5]); sort2(p[7], p[8]);
    sort2(p[0], p[1]); sort2(p[3], p[4]); sort2(p[6], p[7]);
    sort2(p[1], p[2]); sort2(p[4], p[5]); sort2(p[7], p[8]);
    // Each triple is sorted by now. These two lines put the largest minimum in p[6], the smallest
    // maximum in p[2] and, with the first step after them, the median of the middles in p[4].
    sort2(p[0], p[3]); sort2(p[5], p[8]); sort2(p[4], p[7]);
    sort2(p[3], p[6]); sort2(p[1], p[4]); sort2(p[2], p[5]);
    // The reversed index pairs are deliberate: sort2 puts the smaller value in its first argument,
    // so p[4] ends as the median of p[2], p[4] and p[6].
    sort2(p[4], p[7]); sort2(p[4], p[2]); sort2(p[6], p[4]);
    sort2(p[4], p[2]);
    return p[4];
}

// 99 steps: sort groups of three, then narrow the candidates down to the middle
// position (correct for every input by the 0-1 principle; the tests check all 2^25).
int median_of_25(int p[25]) {
    sort2(p[0], p[1]);   sort2(p[3], p[4]);   sort2(p[2], p[4]);
    sort2(p[2], p[3]);   sort2(p[6], p[7]);   sort2(p[5], p[7]);
    sort2(p[5], p[6]);   sort2(p[9], p[10]);  sort2(p[8], p[10]);
    sort2(p[8], p[9]);   sort2(p[12], p[13]); sort2(p[11], p[13]);
    sort2(p[11], p[12]); sort2(p[15], p[16]); sort2(p[14], p[16]);
    sort2(p[14], p[15]); sort2(p[18], p[19]); sort2(p[17], p[19]);
    sort2(p[17], p[18]); sort2(p[21], p[22]); sort2(p[20], p[22]);
    sort2(p[20], p[21]); sort2(p[23], p[24]); sort2(p[2], p[5]);
    // Orders values three apart within positions 0 to 7, 8 to 16 and 17 to 24.
    sort2(p[3], p[6]);   sort2(p[0], p[6]);   sort2(p[0], p[3]);
    sort2(p[4], p[7]);   sort2(p[1], p[7]);   sort2(p[1], p[4]);
    sort2(p[11], p[14]); sort2(p[8], p[14]);  sort2(p[8], p[11]);
    sort2(p[12], p[15]); sort2(p[9], p[15]);  sort2(p[9], p[12]);
    sort2(p[13], p[16]); sort2(p[10], p[16]); sort2(p[10], p[13]);
    sort2(p[20], p[23]); sort2(p[17], p[23]); sort2(p[17], p[20]);
    sort2(p[21], p[24]); sort2(p[18], p[24]); sort2(p[18], p[21]);
    sort2(p[19], p[22]); sort2(p[8], p[17]);  sort2(p[9], p[18]);
    // Same pattern at distance nine across those blocks, so that p[0] <= p[9] <= p[18].
    sort2(p[0], p[18]);  sort2(p[0], p[9]);   sort2(p[10], p[19]);
    sort2(p[1], p[19]);  sort2(p[1], p[10]);  sort2(p[11], p[20]);
    sort2(p[2], p[20]);  sort2(p[2], p[11]);  sort2(p[12], p[21]);
    sort2(p[3], p[21]);  sort2(p[3], p[12]);  sort2(p[13], p[22]);
    sort2(p[4], p[22]);  sort2(p[4], p[13]);  sort2(p[14], p[23]);
    sort2(p[5], p[23]);  sort2(p[5], p[14]);  sort2(p[15], p[24]);
    sort2(p[6], p[24]);  sort2(p[6], p[15]);  sort2(p[7], p[16]);
    // The remaining steps settle only p[12]; the array is not left sorted.
    sort2(p[7], p[19]);  sort2(p[13], p[21]); sort2(p[15], p[23]);
    sort2(p[7], p[13]);  sort2(p[7], p[15]);  sort2(p[1], p[9]);
    sort2(p[3], p[11]);  sort2(p[5], p[17]);  sort2(p[11], p[17]);
    sort2(p[9], p[17]);  sort2(p[4], p[10]);  sort2(p[6], p[12]);
    sort2(p[7], p[14]);  sort2(p[4], p[6]);   sort2(p[4], p[7]);
    sort2(p[12], p[14]); sort2(p[10], p[14]); sort2(p[6], p[7]);
    sort2(p[10], p[12]); sort2(p[6], p[10]);  sort2(p[6], p[17]);
    sort2(p[12], p[17]); sort2(p[7], p[17]);  sort2(p[7], p[10]);
    sort2(p[12], p[18]); sort2(p[7], p[12]);  sort2(p[10], p[18]);
    sort2(p[12], p[20]); sort2(p[10], p[20]); sort2(p[10], p[12]);
    return p[12];
}
