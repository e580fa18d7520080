/*
 * Checks k-th smallest selection on int and int16_t arrays, and medians of 5, 9 and 25 values,
 * against listed answers, std::nth_element and zero-one inputs. The selection functions rearrange
 * the array they are given, so a test that needs the original order again hands them a copy.
 * Random inputs come from generators with fixed seeds, so a trial number in a failure message
 * points to the same data on every run.
 */
#include "processing/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// k counts from 0 in sorted order, duplicates included: -3, 7, -3, 0, 7, -9 sorts to -9, -3, -3,
// 0, 7, 7, so k = 1 gives -3.
struct KthCase {
    std::vector<int> values;
    int k;
    int expected;
};

TEST(KthSmallest, ListedSelections) {
    const KthCase cases[] = {
        {{5, 1, 4, 2, 3}, 0, 1}, {{5, 1, 4, 2, 3}, 2, 3}, {{5, 1, 4, 2, 3}, 4, 5},
        {{42}, 0, 42},           {{-3, 7, -3, 0, 7, -9}, 1, -3},
    };
    for (const auto& c : cases) {
        std::vector<int> v = c.values;
        EXPECT_EQ(kth_smallest_int(v.data(), int(v.size()), c.k), c.expected);
        std::vector<int16_t> s(c.values.begin(), c.values.end());
        EXPECT_EQ(kth_smallest_short(s.data(), int(s.size()), c.k), c.expected);
    }
}

TEST(KthSmallest, EqualValuesGiveThatValueForEveryK) {
    for (int k = 0; k < 8; k++) {
        std::vector<int> v(8, -17);
        EXPECT_EQ(kth_smallest_int(v.data(), 8, k), -17);
        std::vector<int16_t> s(8, 300);
        EXPECT_EQ(kth_smallest_short(s.data(), 8, k), 300);
    }
}

// An invalid call returns 0, which is also a possible result, so the printed line is what tells
// the two apart.
struct InvalidCase {
    int n;
    int k;
    const char* int_line;
    const char* short_line;
};

TEST(KthSmallest, InvalidCallsPrintOnStdoutAndLeaveArray) {
    const InvalidCase cases[] = {
        {0, 3, "error: kth_smallest_int(n=0, k=3)\n", "error: kth_smallest_short(n=0, k=3)\n"},
        {4, -1, "error: kth_smallest_int(n=4, k=-1)\n", "error: kth_smallest_short(n=4, k=-1)\n"},
        {-2, 0, "error: kth_smallest_int(n=-2, k=0)\n", "error: kth_smallest_short(n=-2, k=0)\n"},
        // k past the end would read beyond the array.
        {4, 4, "error: kth_smallest_int(n=4, k=4)\n", "error: kth_smallest_short(n=4, k=4)\n"},
        {4, 100, "error: kth_smallest_int(n=4, k=100)\n", "error: kth_smallest_short(n=4, k=100)\n"},
    };
    for (const auto& c : cases) {
        // The arrays hold four elements whatever n claims, and start in descending order so that a
        // partial reordering would show in the comparison below.
        int v[4] = {4, 3, 2, 1};
        int16_t s[4] = {4, 3, 2, 1};
        testing::internal::CaptureStdout();
        EXPECT_EQ(kth_smallest_int(v, c.n, c.k), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.int_line);
        testing::internal::CaptureStdout();
        EXPECT_EQ(kth_smallest_short(s, c.n, c.k), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.short_line);
        EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{4, 3, 2, 1}));
        EXPECT_EQ(std::vector<int16_t>(s, s + 4), (std::vector<int16_t>{4, 3, 2, 1}));
    }
}

TEST(KthSmallest, MatchesNthElementOnRandomArraysWithDuplicates) {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 3000; trial++) {
        int n = 1 + int(rng() % 120);
        int spread = 1 + int(rng() % 40);  // small spreads give many duplicates
        std::vector<int> v(n);
        for (int& x : v) x = int(rng() % spread) - spread / 2;
        // The extremes of int are planted among small values to catch comparisons done by
        // subtraction, which would overflow.
        if (trial % 7 == 0) v[rng() % n] = INT32_MIN;
        if (trial % 11 == 0) v[rng() % n] = INT32_MAX;
        int k = int(rng() % n);
        std::vector<int> ref = v;
        std::nth_element(ref.begin(), ref.begin() + k, ref.end());
        // Narrowing turns INT32_MIN into 0 and INT32_MAX into -1, which changes the order, so the
        // short version needs its own reference instead of ref[k].
        std::vector<int16_t> s(v.begin(), v.end());
        std::vector<int16_t> sref = s;
        std::nth_element(sref.begin(), sref.begin() + k, sref.end());

        std::vector<int> work = v;
        int got = kth_smallest_int(work.data(), n, k);
        ASSERT_EQ(got, ref[k]) << "trial " << trial;
        // The array is a permutation, split around position k.
        for (int i = 0; i < k; i++) ASSERT_LE(work[i], got);
        for (int i = k + 1; i < n; i++) ASSERT_GE(work[i], got);
        std::sort(work.begin(), work.end());
        std::sort(ref.begin(), ref.end());
        ASSERT_EQ(work, ref);

        ASSERT_EQ(kth_smallest_short(s.data(), n, k), sref[k]) << "trial " << trial;
    }
}

TEST(KthSmallest, ShortSelectionHandlesTheLargestPlane) {
    std::vector<int16_t> s(32767);
    // Descending from 32766 to 0, so the k-th smallest is k itself. The second call below runs on
    // whatever order the first one left, which must not change the answer.
    for (int i = 0; i < 32767; i++) s[i] = int16_t(32766 - i);
    EXPECT_EQ(kth_smallest_short(s.data(), 32767, 32766), 32766);
    EXPECT_EQ(kth_smallest_short(s.data(), 32767, 0), 0);
}

// The 0-1 principle: a compare-exchange network returns the median of every input
// exactly when it does so for every input of zeros and ones.
template <int N, class F>
void check_all_zero_one_inputs(F median, unsigned step = 1) {
    for (unsigned mask = 0; mask < (1u << N); mask += step) {
        int v[N];
        int ones = 0;
        // Bit i of the mask becomes v[i]. With N = 5, three ones make the median 1 and two ones
        // make it 0, hence the comparison with N / 2 rounded down.
        for (int i = 0; i < N; i++) ones += v[i] = (mask >> i) & 1;
        ASSERT_EQ(median(v), ones > N / 2 ? 1 : 0) << "mask " << mask;
    }
}

TEST(MedianNetworks, FiveAndNineAreExactForAllZeroOneInputs) {
    check_all_zero_one_inputs<5>(median_of_5);
    check_all_zero_one_inputs<9>(median_of_9);
}

TEST(MedianNetworks, TwentyFiveIsExactForAllZeroOneInputs) {
#ifdef CORVEX_SANITIZER_BUILD
    // The step is odd, so the lowest bit of the mask still varies; about 550,000 of the 33,554,432
    // masks are run.
    const unsigned step = 61;  // every input takes seconds under the sanitizers; the plain build checks all
#else
    const unsigned step = 1;
#endif
    check_all_zero_one_inputs<25>(median_of_25, step);
}

TEST(MedianNetworks, ListedMediansAndRandomPermutations) {
    int five[5] = {3, -7, 3, 0, 9};
    EXPECT_EQ(median_of_5(five), 3);
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; trial++) {
        int nine[9], twenty_five[25];
        std::iota(nine, nine + 9, 1);
        std::iota(twenty_five, twenty_five + 25, 1);
        std::shuffle(nine, nine + 9, rng);
        std::shuffle(twenty_five, twenty_five + 25, rng);
        ASSERT_EQ(median_of_9(nine), 5);
        ASSERT_EQ(median_of_25(twenty_five), 13);
    }
    for (int trial = 0; trial < 2000; trial++) {
        int v5[5], v9[9], v25[25];
        auto fill = [&](int* v, int n) {
            // Seven possible values force duplicates among 9 or 25 elements. Every fifth trial
            // shifts the range to INT32_MIN .. INT32_MIN + 6; the sum is taken left to right and
            // its lowest case, -3 + (INT32_MIN + 3), just fits.
            for (int i = 0; i < n; i++) v[i] = int(rng() % 7) - 3 + (trial % 5 == 0 ? INT32_MIN + 3 : 0);
            // The expected median is taken from a copy, so v reaches the network in the order it
            // was drawn.
            std::vector<int> ref(v, v + n);
            std::nth_element(ref.begin(), ref.begin() + n / 2, ref.end());
            return ref[n / 2];
        };
        int e5 = fill(v5, 5), e9 = fill(v9, 9), e25 = fill(v25, 25);
        ASSERT_EQ(median_of_5(v5), e5);
        ASSERT_EQ(median_of_9(v9), e9);
        ASSERT_EQ(median_of_25(v25), e25);
    }
}

}  // namespace
