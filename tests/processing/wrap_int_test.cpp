/*
 * Pins the wrapping 32-bit helpers at the ends of the int32_t range, where plain signed operators
 * would be undefined behaviour.
 */
#include "processing/wrap_int.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(WrapInt, OverflowWrapsAsTwosComplement) {
    EXPECT_EQ(wadd(INT32_MAX, 1), INT32_MIN);
    EXPECT_EQ(wsub(INT32_MIN, 1), INT32_MAX);
    // The first step down lands on INT32_MAX, leaving 458748 to subtract.
    EXPECT_EQ(wsub(INT32_MIN, 458749), INT32_MAX - 458748);
    EXPECT_EQ(wmul(INT32_MIN, 256), 0);
    EXPECT_EQ(wmul(0x55555555, 3), -1);
    EXPECT_EQ(wmul(-7, 256), -1792);
    EXPECT_EQ(wneg(INT32_MIN), INT32_MIN);
    EXPECT_EQ(wabs(INT32_MIN), INT32_MIN);
    EXPECT_EQ(wabs(-5), 5);
}

struct DivCase {
    int32_t a, b, q;
};

// A zero divisor yields 0, and INT32_MIN / -1 wraps to INT32_MIN.
TEST(WrapInt, DivisionTruncatesAndNeverTraps) {
    const DivCase cases[] = {
        {7, 2, 3}, {-7, 2, -3}, {7, -2, -3}, {INT32_MIN, -1, INT32_MIN}, {INT32_MAX, -1, -INT32_MAX},
        {5, 0, 0}, {INT32_MIN, 0, 0},        {INT32_MIN, 1, INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(wdiv(c.a, c.b), c.q) << c.a << " / " << c.b;
}

}  // namespace
