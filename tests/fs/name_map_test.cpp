/*
 * Tests a global map from display paths to container paths. Each test adds pairs and looks them up
 * again, and the fixture empties the map before and after, because its content would otherwise
 * carry over to the next test.
 */
#include "fs/name_map.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

class NameMap : public ::testing::Test {
protected:
    void SetUp() override { name_map_free_all(); }
    void TearDown() override { name_map_free_all(); }
};

TEST_F(NameMap, DisplayPathListedAgainKeepsItsFirstContainer) {
    EXPECT_EQ(name_map_find("/CLIP_1_2016-03-05_0001_C0000"), nullptr);
    name_map_add("/s/CLIP.KRX", "/CLIP_1_2016-03-05_0001_C0000");
    name_map_add("/s/other/CLIP.KRX", "/CLIP_1_2016-03-05_0001_C0000");
    EXPECT_STREQ(name_map_find("/CLIP_1_2016-03-05_0001_C0000"), "/s/CLIP.KRX");
}

TEST_F(NameMap, PathsThatDifferOnlyInCaseAreDifferentDirectories) {
    name_map_add("/s/Sub/X.KRX", "/Sub/X");
    name_map_add("/s/sub/X.KRX", "/sub/X");
    EXPECT_STREQ(name_map_find("/Sub/X"), "/s/Sub/X.KRX");
    EXPECT_STREQ(name_map_find("/sub/X"), "/s/sub/X.KRX");
    EXPECT_EQ(name_map_find("/SUB/X"), nullptr);
}

TEST_F(NameMap, RacingAddsOfOnePathKeepOneContainer) {
    constexpr int THREADS = 8;
    std::barrier start(THREADS);
    std::vector<std::string> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            std::string krx = "/s/" + std::to_string(t) + ".KRX";
            // Holds every thread until all are ready, so that the adds compete.
            start.arrive_and_wait();
            name_map_add(krx.c_str(), "/D");
            // The string is built from the returned pointer, which must not be null; the thread's
            // own add just before ensures an entry for "/D".
            seen[t] = name_map_find("/D");
        });
    for (auto& t : threads) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
    // Equal results alone would also hold if all were empty.
    EXPECT_FALSE(seen[0].empty());
}

}  // namespace
