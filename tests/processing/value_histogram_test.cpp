#include "processing/value_histogram.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "processing/scratch_alloc.h"

namespace {

struct histogram_deleter {
    void operator()(value_histogram* h) const { value_histogram_destroy(h); }
};
using histogram_ptr = std::unique_ptr<value_histogram, histogram_deleter>;

histogram_ptr make(uint16_t max) {
    histogram_ptr h(value_histogram_create(max));
    EXPECT_NE(h, nullptr);
    return h;
}

TEST(ValueHistogram, StartsEmptyWithACounterPerValueUpToItsMaximum) {
    histogram_ptr h = make(16385);
    EXPECT_EQ(h->max_value, 16385);
    EXPECT_EQ(h->total, 0u);
    for (int v = 0; v <= 16385; v++) ASSERT_EQ(h->counters[v], 0u) << v;
    EXPECT_EQ(value_histogram_median(h.get()), 0);
}

TEST(ValueHistogram, AddCountsEveryStrideAndAccountsTheTotalByDivision) {
    const std::vector<uint16_t> v{10, 99, 11, 99, 12};
    histogram_ptr h = make(100);
    value_histogram_add(h.get(), v.data(), 5, 1);
    EXPECT_EQ(h->counters[10] + h->counters[11] + h->counters[12], 3u);
    EXPECT_EQ(h->counters[99], 0u);
    EXPECT_EQ(h->total, 2u);  // 5 / 2, though three were counted

    // The dual-ISO preview's sampling: every fourth value from an offset.
    histogram_ptr q = make(100);
    value_histogram_add(q.get(), v.data() + 1, 4, 3);
    EXPECT_EQ(q->counters[99], 1u);
    EXPECT_EQ(q->total, 1u);
}

TEST(ValueHistogram, ValuesAboveTheMaximumCountInTheLastCounter) {
    const std::vector<uint16_t> v{7, 8, 9, 65535};
    histogram_ptr h = make(8);
    value_histogram_add(h.get(), v.data(), 4, 0);
    EXPECT_EQ(h->counters[7], 1u);
    EXPECT_EQ(h->counters[8], 3u);
    EXPECT_EQ(value_histogram_median(h.get()), 8);
}

TEST(ValueHistogram, LargestSkipIsAStrideOf65536) {
    std::vector<uint16_t> v(70000, 3);
    v[0] = 1;
    v[65536] = 2;
    histogram_ptr h = make(10);
    value_histogram_add(h.get(), v.data(), uint32_t(v.size()), 65535);
    EXPECT_EQ(h->counters[1], 1u);
    EXPECT_EQ(h->counters[2], 1u);
    EXPECT_EQ(h->counters[3], 0u);
    EXPECT_EQ(h->total, 1u);
}

TEST(ValueHistogram, MedianIsTheFirstValueWhoseRunningSumExceedsHalfTheTotal) {
    struct Case {
        std::vector<uint16_t> values;
        uint16_t median;
    };
    const Case cases[] = {
        {{5, 5, 9, 9}, 9},        // half is 2: sum 2 at 5 does not exceed it
        {{5, 9, 9}, 9},           // half is 1
        {{5, 5, 5, 9}, 5},
        {{0, 0, 0, 3}, 0},
        {{1, 2, 3, 4, 1000}, 3},  // clamped to 200, still above the middle
    };
    for (const Case& c : cases) {
        histogram_ptr h = make(200);
        value_histogram_add(h.get(), c.values.data(), uint32_t(c.values.size()), 0);
        EXPECT_EQ(value_histogram_median(h.get()), c.median) << c.values.size();
    }
    // A counted sample with a total of 0 (one value with a stride of two) is
    // above half of 0 at once.
    const uint16_t seven = 7;
    histogram_ptr h = make(100);
    value_histogram_add(h.get(), &seven, 1, 1);
    EXPECT_EQ(h->total, 0u);
    EXPECT_EQ(value_histogram_median(h.get()), 7);
}

TEST(ValueHistogram, CreateGivesNullWhenMemoryRunsOut) {
    scratch_fail_allocations(true);
    value_histogram* h = value_histogram_create(100);
    scratch_fail_allocations(false);
    EXPECT_EQ(h, nullptr);
    // The histogram allocated, its counters not: null as well.
    scratch_fail_allocations_after(1);
    h = value_histogram_create(100);
    scratch_fail_allocations(false);
    EXPECT_EQ(h, nullptr);
    value_histogram_destroy(nullptr);  // harmless, as free is
}

}  // namespace
