#include "processing/dual_iso/dual_iso_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "common/fault_cleanup.h"
#include "processing/frame_pool.h"

namespace {

struct tables {
    std::vector<int32_t> raw2ev = std::vector<int32_t>(DUAL_ISO_RAW2EV_SIZE);
    std::vector<int32_t> ev2raw = std::vector<int32_t>(DUAL_ISO_EV2RAW_SIZE);
    int32_t ev(int64_t v) const { return raw2ev[size_t(v)]; }
    int32_t raw(int64_t e) const { return ev2raw[size_t(e - DUAL_ISO_EV_MIN)]; }
    bool operator==(const tables&) const = default;
};

tables built(int black, int white) {
    tables t;
    dual_iso_build_tables(t.raw2ev.data(), t.ev2raw.data(), black, white);
    return t;
}

// 20-bit black levels of 14-bit blacks 0, 2048 and 15000, with the white levels
// the reconstruction would hand in.
struct Levels {
    int black, white;
};
const Levels kLevels[] = {{0, 16383 * 64}, {2048 * 64, 15000 * 64}, {15000 * 64, 16000 * 64}};

TEST(DualIsoTables, AnchorsAroundTheBlackLevel) {
    for (const Levels& l : kLevels) {
        tables t = built(l.black, l.white);
        const int b = l.black;
        EXPECT_EQ(t.ev(b), 0) << b;
        EXPECT_EQ(t.ev(b + 64), 32768) << b;  // one 14-bit step above black is 1 EV
        EXPECT_EQ(t.ev(b + 3 * 64), 65536) << b;
        if (b >= 64) {
            EXPECT_EQ(t.ev(b - 64), -32768) << b;
        }
        EXPECT_EQ(t.raw(0), b) << b;
        EXPECT_EQ(t.raw(32768), b + 64) << b;
        // The code of raw value 0 gives 0; the floor is -10 EV.
        EXPECT_EQ(t.raw(t.ev(0)), 0) << b;
        if (b >= 1100 * 64) {
            EXPECT_EQ(t.ev(b - 1023 * 64), -327680) << b;
            EXPECT_EQ(t.ev(b - 1100 * 64), -327680) << b;
        }
    }
}

TEST(DualIsoTables, EvToRawInvertsRawToEvWithinQuantisation) {
    for (const Levels& l : kLevels) {
        tables t = built(l.black, l.white);
        const int64_t lo = std::max(1, l.black - 1022 * 64);
        for (int64_t v = lo; v <= DUAL_ISO_RAW_MAX; v += 7) {
            int64_t back = t.raw(std::min<int64_t>(t.ev(v), DUAL_ISO_EV_MAX));
            if (v >= l.white && t.ev(v) <= DUAL_ISO_EV_MAX) {
                ASSERT_GE(back, l.white) << v;
                continue;
            }
            if (t.ev(v) > DUAL_ISO_EV_MAX) continue;  // beyond the codes: the callers clamp first
            // Half a code is 2^(1/65536) - 1, about 1.06e-5, of the distance from black + 64.
            double tol = 1.0 + (std::abs(double(v - l.black)) + 64) * 1.1e-5;
            ASSERT_LE(std::abs(double(back - v)), tol) << "black " << l.black << " v " << v;
        }
    }
}

TEST(DualIsoTables, EvToRawIsMonotonicAndWhiteHolds) {
    for (const Levels& l : kLevels) {
        tables t = built(l.black, l.white);
        for (size_t i = 1; i < t.ev2raw.size(); i++) {
            if (t.ev2raw[i] < t.ev2raw[i - 1]) {
                // The one exception: the code of raw 0, set to 0.
                ASSERT_EQ(int64_t(i) + DUAL_ISO_EV_MIN, t.ev(0)) << i;
            }
        }
        for (int64_t e = std::max(t.ev(l.white), 0); e <= DUAL_ISO_EV_MAX; e++)
            ASSERT_GE(t.raw(e), l.white) << e;
        for (int64_t e = DUAL_ISO_EV_MIN; e < 0; e++) ASSERT_LE(t.raw(e), l.black) << e;
        for (int64_t e = 0; e <= DUAL_ISO_EV_MAX; e++) ASSERT_GE(t.raw(e), l.black) << e;
    }
}

// Odd levels must stay inside the tables: a white below black has a negative
// code, and a negative black puts the code of raw 0 beyond the last code.
TEST(DualIsoTables, LevelsOutsideTheUsualRangeStayInsideTheTables) {
    tables below = built(12000 * 64, 11000 * 64);
    EXPECT_EQ(below.raw(0), 12000 * 64);
    EXPECT_LT(below.ev(11000 * 64), 0);
    tables negative = built(-64 * 20000, 16383 * 64);
    EXPECT_GT(negative.ev(0), DUAL_ISO_EV_MAX);
    EXPECT_EQ(negative.raw(DUAL_ISO_EV_MAX), 0);  // the held index
}

TEST(DualIsoTables, BuildIsIdenticalForAnyThreadCount) {
    tables one, two;
    {
        corvex::frame_pool_thread_limit limit(1);
        one = built(2048 * 64, 15000 * 64);
    }
    {
        corvex::frame_pool_thread_limit limit(2);
        two = built(2048 * 64, 15000 * 64);
    }
    tables all = built(2048 * 64, 15000 * 64);
    EXPECT_TRUE(one == two);
    EXPECT_TRUE(one == all);
}

struct MeanCase {
    int a, b, c, clip;
    int mean2, mean3;  // of (a, b) and of (a, b, c)
};

TEST(DualIsoTables, ClippedMeans) {
    const MeanCase cases[] = {
        {10, 20, 40, 30, 15, 30},    // one of three not below the clip: the larger of 23 and 30
        {10, 20, 25, 30, 15, 18},    // all below: plain means, truncated
        {10, 30, 5, 30, 30, 30},     // b at the clip: mean of 2 is the clip; 15 < 30
        {40, 50, 60, 30, 30, 50},    // all clipped: mean of 3 exceeds the clip
        {-7, -2, -3, 30, -4, -4},    // negative codes truncate toward zero
        {-327680, -327680, 0, 0, -327680, 0},
    };
    for (const MeanCase& c : cases) {
        EXPECT_EQ(clipped_mean_of_2(c.a, c.b, c.clip), c.mean2) << c.a << " " << c.b << " " << c.clip;
        EXPECT_EQ(clipped_mean_of_3(c.a, c.b, c.c, c.clip), c.mean3) << c.a << " " << c.b << " " << c.c;
    }
}

TEST(DualIsoTableSets, RebuildOnlyWhenTheBlackLevelChanges) {
    dual_iso_reset_tables_for_tests();
    const int b = 2048 * 64, b2 = 2000 * 64;
    const tables first = built(b, 11000 * 64);
    {
        dual_iso_tables_lock t(DUAL_ISO_TABLES_MEAN23, b, 11000 * 64);
        EXPECT_EQ(t.ev(b + 64), 32768);
    }
    EXPECT_EQ(dual_iso_table_builds(DUAL_ISO_TABLES_MEAN23), 1);
    {
        // Same black, another white: the tables of the first white stay.
        dual_iso_tables_lock t(DUAL_ISO_TABLES_MEAN23, b, 15000 * 64);
        EXPECT_EQ(std::memcmp(t.raw2ev(), first.raw2ev.data(), first.raw2ev.size() * 4), 0);
        EXPECT_EQ(std::memcmp(t.ev2raw(), first.ev2raw.data(), first.ev2raw.size() * 4), 0);
    }
    EXPECT_EQ(dual_iso_table_builds(DUAL_ISO_TABLES_MEAN23), 1);
    {
        dual_iso_tables_lock t(DUAL_ISO_TABLES_MEAN23, b2, 15000 * 64);
        EXPECT_EQ(t.ev(b2), 0);
        EXPECT_EQ(t.raw(0), b2);
    }
    EXPECT_EQ(dual_iso_table_builds(DUAL_ISO_TABLES_MEAN23), 2);
    // Each step keeps its own set: the others are still unbuilt.
    for (dual_iso_table_id id : {DUAL_ISO_TABLES_EDGE, DUAL_ISO_TABLES_HALFRES, DUAL_ISO_TABLES_FINAL})
        EXPECT_EQ(dual_iso_table_builds(id), 0) << id;
    {
        dual_iso_tables_lock t(DUAL_ISO_TABLES_FINAL, b2, 15000 * 64);
        EXPECT_EQ(t.raw(32768), b2 + 64);
    }
    EXPECT_EQ(dual_iso_table_builds(DUAL_ISO_TABLES_FINAL), 1);

    // The reset makes the next use a first use again.
    dual_iso_reset_tables_for_tests();
    EXPECT_EQ(dual_iso_table_builds(DUAL_ISO_TABLES_MEAN23), 0);
    { dual_iso_tables_lock t(DUAL_ISO_TABLES_MEAN23, b2, 15000 * 64); }
    EXPECT_EQ(dual_iso_table_builds(DUAL_ISO_TABLES_MEAN23), 1);
    auto& curve = dual_iso_fullres_curve();
    std::lock_guard<std::mutex> hold(curve.lock);
    EXPECT_EQ(curve.built_black, -1);
}

// Frames with two black levels from several threads: every reader sees tables
// complete and built for its own black level (run under TSan too).
TEST(DualIsoTableSets, ConcurrentStepsSeeTablesOfTheirOwnBlackLevel) {
    dual_iso_reset_tables_for_tests();
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int k = 0; k < 4; k++)
        threads.emplace_back([k, &bad] {
            for (int i = 0; i < 3; i++) {
                const int black = ((k + i) % 2 ? 2048 : 1024) * 64;
                dual_iso_tables_lock t(dual_iso_table_id(k % 2), black, 15000 * 64);
                if (t.ev(black) != 0 || t.ev(black + 64) != 32768 || t.raw(0) != black) bad[size_t(k)]++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// A step cut short by a fault never runs its destructors: the guard's unwind
// must still free the set, or every later reconstruction would wait forever.
TEST(DualIsoTableSets, LockIsLetGoAfterAFault) {
    const size_t depth = fault_cleanup_depth();
    alignas(dual_iso_tables_lock) unsigned char storage[sizeof(dual_iso_tables_lock)];
    new (storage) dual_iso_tables_lock(DUAL_ISO_TABLES_MEAN23, 2048, 16383);  // never destroyed, as after a fault
    fault_cleanup_unwind(depth);
    // A detached taker, so that a lock left held fails the test at once
    // instead of hanging it in the future's destructor.
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    std::thread([taken] {
        dual_iso_tables_lock again(DUAL_ISO_TABLES_MEAN23, 2048, 16383);
        taken->set_value();
    }).detach();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fault_cleanup_depth(), depth);
}

}  // namespace
