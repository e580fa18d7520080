/*
 * Tests that the stat cache keeps the first record added for a path, tells paths apart by case,
 * and settles on one record when threads race. The cache is shared by all callers, so the fixture
 * empties it around each test.
 */
#include "fs/stat_cache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

namespace {

struct stat record_of_size(off_t size) {
    struct stat st{};
    st.st_size = size;
    st.st_mode = 0100666;
    return st;
}

class StatCache : public ::testing::Test {
protected:
    void SetUp() override { stat_cache_free_all(); }
    void TearDown() override { stat_cache_free_all(); }
};

TEST_F(StatCache, FirstRecordOfAClipAnswersUntilExit) {
    EXPECT_EQ(stat_cache_find("/s/A.KRX"), nullptr);
    struct stat first = record_of_size(100);
    stat_cache_add("/s/A.KRX", &first);
    struct stat second = record_of_size(200);
    stat_cache_add("/s/A.KRX", &second);
    const struct stat* got = stat_cache_find("/s/A.KRX");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->st_size, 100);
    first.st_size = 5;  // the cache holds its own copy
    EXPECT_EQ(stat_cache_find("/s/A.KRX")->st_size, 100);
}

TEST_F(StatCache, ClipsWhoseNamesDifferOnlyInCaseAreTwoClips) {
    struct stat upper = record_of_size(1), lower = record_of_size(2);
    stat_cache_add("/s/A.KRX", &upper);
    // Must come before the lowercase add: a case-folding lookup would return the uppercase record
    // here.
    EXPECT_EQ(stat_cache_find("/s/a.KRX"), nullptr);
    stat_cache_add("/s/a.KRX", &lower);
    EXPECT_EQ(stat_cache_find("/s/A.KRX")->st_size, 1);
    EXPECT_EQ(stat_cache_find("/s/a.KRX")->st_size, 2);
}

TEST_F(StatCache, RacingAddsOfOneKeyKeepOneRecord) {
    constexpr int THREADS = 8;
    // Holds the threads until all eight have arrived, so that their adds overlap.
    std::barrier start(THREADS);
    std::vector<const struct stat*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            struct stat mine = record_of_size(1000 + t);
            start.arrive_and_wait();
            stat_cache_add("/s/B.KRX", &mine);
            // Each thread writes only its own element, so no lock is needed.
            seen[t] = stat_cache_find("/s/B.KRX");
        });
    for (auto& t : threads) t.join();
    // Compares addresses, not contents: a losing add must not replace the record another thread
    // already found.
    for (const struct stat* s : seen) EXPECT_EQ(s, seen[0]);
    // Any thread may win, so any size from 1000 to 1007 is right.
    EXPECT_GE(seen[0]->st_size, 1000);
    EXPECT_LT(seen[0]->st_size, 1000 + THREADS);
}

}  // namespace
