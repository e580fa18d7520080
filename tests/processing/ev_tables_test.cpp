/*
 * Pins the lookup tables between 14-bit raw samples and EV, in units of 1/32768 stop. The forward
 * lookup takes the distance of a sample from the black level and reads its truncated base-2
 * logarithm; the inverse turns an EV back into a distance, and to_raw adds the black level and
 * keeps the result in a fixed range. Expected values are literal numbers, so a change of formula
 * or rounding shows up as a difference of one. The last test chains both directions.
 */
#include "processing/ev_tables.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

struct Raw2EvCase {
    int black;
    int raw;
    int32_t ev;
};

// Only the distance raw - black matters: 2051 with black 2048 is distance 3, and log2(3) * 32768
// is cut to 51936. Distance 0 has no logarithm and holds INT32_MIN, while samples below black hold
// 0, the same code as black + 1.
TEST(Raw2Ev, ListedEntriesForBlackLevels0And2048) {
    const Raw2EvCase cases[] = {
        {2048, 2048, INT32_MIN}, {2048, 2049, 0},       {2048, 2050, 32768}, {2048, 2051, 51936},
        {2048, 2047, 0},         {2048, 0, 0},          {2048, 18431, 458749}, {0, 0, INT32_MIN},
        {0, 1, 0},               {0, 16383, 458749},    {0, 100, 217705},
        // ln(i) * 1.4426950408889634 * 32768 truncates one below log2(i) * 32768 at
        // these powers of two.
        {0, 8, 98303},           {0, 64, 196607},       {0, 128, 229375},    {0, 4096, 393215},
        {0, 8192, 425983},       {2048, 2048 + 8, 98303},
        // Exact powers where both formulas agree.
        {0, 2, 32768},           {0, 4, 65536},
    };
    for (const auto& c : cases) {
        raw2ev_view view = get_raw2ev_lut(c.black);
        ASSERT_TRUE(view);
        EXPECT_EQ(view[c.raw], c.ev) << "black " << c.black << " raw " << c.raw;
    }
}

// The integer table must equal the double one cut toward zero, as 217705.88 becomes 217705 at
// distance 100. The entry at the black level is minus infinity here, where the integer table has
// INT32_MIN.
TEST(Raw2Ev, DoubleTwinHasSameLayoutWithoutRounding) {
    raw2ev_double_view d = get_raw2ev_lut_double(0);
    raw2ev_view t = get_raw2ev_lut(0);
    ASSERT_TRUE(d);
    EXPECT_TRUE(std::isinf(d[0]) && d[0] < 0);
    EXPECT_EQ(d[-1], 0.0);
    EXPECT_EQ(d[-16384], 0.0);
    EXPECT_NEAR(d[100], 217705.8796265382, 1e-6);
    for (int v = 1; v <= 16383; v++) ASSERT_EQ(int32_t(d[v]), t[v]) << v;
    raw2ev_double_view shifted = get_raw2ev_lut_double(2048);
    EXPECT_EQ(shifted[2048 + 9], d[9]);
}

// Raw 0 is looked up at distance -black, so a black level of 16384 reaches entry -16384 and is the
// last one accepted. One more gives an empty view and one message per call, so callers have to
// test the view before indexing it.
TEST(Raw2Ev, BlackLevelAtTheLimit) {
    testing::internal::CaptureStderr();
    raw2ev_view at_limit = get_raw2ev_lut(16384);
    raw2ev_double_view double_at_limit = get_raw2ev_lut_double(16384);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(at_limit);
    ASSERT_TRUE(double_at_limit);
    EXPECT_EQ(at_limit[16384], INT32_MIN);
    EXPECT_EQ(at_limit[16385], 0);
    EXPECT_EQ(at_limit[0], 0);

    testing::internal::CaptureStderr();
    raw2ev_view too_large = get_raw2ev_lut(16385);
    raw2ev_double_view double_too_large = get_raw2ev_lut_double(16385);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Black level too large for processing\nBlack level too large for processing\n");
    EXPECT_FALSE(too_large);
    EXPECT_FALSE(double_too_large);
    // The table stays built and usable afterwards.
    EXPECT_EQ(get_raw2ev_lut(0)[2], 32768);
}

TEST(Raw2Ev, NegativeBlackLevelShiftsTheOtherWay) {
    raw2ev_view view = get_raw2ev_lut(-100);
    ASSERT_TRUE(view);
    EXPECT_EQ(view[-100], INT32_MIN);
    EXPECT_EQ(view[-98], 32768);
    EXPECT_EQ(view[1], get_raw2ev_lut(0)[101]);
}

TEST(Raw2Ev, ViewsOfOtherBlackLevelsShareOneTable) {
    raw2ev_view a = get_raw2ev_lut(0), b = get_raw2ev_lut(2048);
    EXPECT_EQ(a.table, b.table);
    for (int v = 0; v <= 16383; v++) ASSERT_EQ(a[v], b[v + 2048]);
}

TEST(Raw2Ev, LookupsOutsideTheTableTakeTheNearestEntry) {
    // Samples of a frame scaled by four, or wider than 14 bits, pass black + 16383.
    raw2ev_view view = get_raw2ev_lut(8192);
    EXPECT_EQ(view[65535], view[8192 + 16383]);
    EXPECT_EQ(view[8192 + 16384], 458749);
    EXPECT_EQ(view[INT32_MAX], 458749);
    EXPECT_EQ(view[INT32_MIN], 0);
    // 65535 - INT32_MIN does not fit in 32 bits, so the distance must not be formed in plain
    // 32-bit arithmetic before it is limited to the last entry.
    raw2ev_view negative = get_raw2ev_lut(INT32_MIN);
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative[65535], 458749);
}

struct Ev2RawCase {
    int32_t ev;
    int32_t raw;
};

TEST(Ev2Raw, ListedEntries) {
    const Ev2RawCase cases[] = {
        {-327680, 0}, {-1, 0}, {0, 1}, {32767, 1}, {32768, 2}, {65536, 4}, {458751, 16383}, {217705, 99},
    };
    ev2raw_view view = get_ev2raw_lut();
    for (const auto& c : cases) EXPECT_EQ(view[c.ev], c.raw) << c.ev;
    for (int32_t e = -327680; e < 0; e += 997) ASSERT_EQ(view[e], 0) << e;
    // Indices past either end take the end entries.
    EXPECT_EQ(view[-327681], 0);
    EXPECT_EQ(view[458752], 16383);
    EXPECT_EQ(view[INT32_MAX], 16383);
}

struct RuleCase {
    int32_t ev;
    int offset;  // expected result minus the black level
};

// Negative EVs map to raw 0 in the plain table, which would be the black level itself; to_raw
// raises them to black + 1, whose EV is finite. 425984 is 13 * 32768 and gives exactly 8192, one
// code less gives 8191.
TEST(Ev2Raw, RuleKeepsResultsBetweenBlackPlus1AndBlackPlus16383) {
    const RuleCase cases[] = {
        {INT32_MIN, 1}, {-327680, 1}, {-1, 1}, {0, 1}, {32768, 2}, {425984, 8192}, {425983, 8191},
        {458751, 16383}, {458752, 16383}, {INT32_MAX, 16383},
    };
    ev2raw_view view = get_ev2raw_lut();
    for (int black : {0, 2048, 16384})
        for (const auto& c : cases)
            EXPECT_EQ(view.to_raw(c.ev, black), black + c.offset) << "black " << black << " ev " << c.ev;
}

TEST(Ev2Raw, RoundTripLosesAtMostOneUnit) {
    const int black = 2048;
    raw2ev_view to_ev = get_raw2ev_lut(black);
    ev2raw_view to_raw = get_ev2raw_lut();
    // Distance 100 is stored as 217705 instead of 217705.88. Two to the power 217705 / 32768 is
    // just under 100, and the second cut makes it 99.
    EXPECT_EQ(to_ev[black + 100], 217705);
    EXPECT_EQ(to_raw.to_raw(217705, black), black + 99);
    int exact = 0;
    for (int v = black + 1; v <= black + 16383; v++) {
        int back = to_raw.to_raw(to_ev[v], black);
        ASSERT_TRUE(back == v || back == v - 1) << v << " -> " << back;
        exact += back == v;
    }
    EXPECT_LT(exact, 100);  // truncation in both tables: most values come back one lower
}

}  // namespace
