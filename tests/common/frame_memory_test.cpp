#include "common/frame_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

class FrameMemory : public ::testing::Test {
protected:
    void SetUp() override { frame_memory_trim(); }
    void TearDown() override { frame_memory_trim(); }
};

TEST_F(FrameMemory, ABlockGivenBackServesTheNextTakeOfItsSize) {
    void* a = frame_memory_take(4 * MiB);
    ASSERT_NE(a, nullptr);
    std::memset(a, 0x5A, 4 * MiB);
    frame_memory_give(a);
    if (frame_memory_idle_blocks() == 0) GTEST_SKIP() << "every block is a malloc block in this build";
    EXPECT_GE(frame_memory_idle_bytes(), 4 * MiB);
    // A little smaller fits; much smaller or larger gets a block of its own.
    void* b = frame_memory_take(4 * MiB - 1000);
    EXPECT_EQ(b, a);
    EXPECT_EQ(frame_memory_idle_blocks(), 0);
    void* c = frame_memory_take(12 * MiB);
    EXPECT_NE(c, a);
    frame_memory_give(b);
    void* d = frame_memory_take(MiB);
    EXPECT_NE(d, a);
    frame_memory_give(c);
    frame_memory_give(d);
}

// A correction's working planes of a 1080p frame are just under a megabyte:
// they are kept too, and a small take does not use up a large kept block.
TEST_F(FrameMemory, WorkingBlocksUnderAMegabyteAreKept) {
    const uint64_t plane = 960 * 540 * 2;
    void* a = frame_memory_take(plane);
    void* big = frame_memory_take(3 * MiB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(big, nullptr);
    frame_memory_give(a);
    frame_memory_give(big);
    if (frame_memory_idle_blocks() == 0) GTEST_SKIP() << "every block is a malloc block in this build";
    EXPECT_EQ(frame_memory_idle_blocks(), 2);
    EXPECT_EQ(frame_memory_take(plane), a);
    void* small = frame_memory_take(FRAME_MEMORY_MIN_MAPPED);
    EXPECT_NE(small, big);
    EXPECT_EQ(frame_memory_idle_blocks(), 1);
    frame_memory_give(a);
    frame_memory_give(small);
}

TEST_F(FrameMemory, BlocksAreMallocBlocksEitherWay) {
    // free() ends a block from the frame memory; small blocks are never kept.
    std::free(frame_memory_take(8 * MiB));
    frame_memory_give(frame_memory_take(1000));
    frame_memory_give(nullptr);
    EXPECT_EQ(frame_memory_idle_blocks(), 0);
    // Any large malloc block given back serves a later take.
    void* block = std::malloc(5 * MiB);
    ASSERT_NE(block, nullptr);
    frame_memory_give(block);
    if (frame_memory_idle_blocks() == 0) GTEST_SKIP() << "nothing is kept in this build";
    EXPECT_EQ(frame_memory_take(5 * MiB - 100), block);
    std::free(block);
}

TEST_F(FrameMemory, WhatIsKeptStaysWithinItsBounds) {
    std::vector<void*> held;
    for (int i = 0; i < 40; i++) {
        held.push_back(frame_memory_take(10 * MiB));
        ASSERT_NE(held.back(), nullptr);
    }
    for (void* p : held) frame_memory_give(p);
    EXPECT_LE(frame_memory_idle_bytes(), FRAME_MEMORY_IDLE_BYTES);
    EXPECT_LE(frame_memory_idle_blocks(), FRAME_MEMORY_IDLE_BLOCKS);
    held.clear();
    for (int i = 0; i < 64; i++) {
        held.push_back(frame_memory_take(MiB + uint64_t(i) * 3 * MiB / 2));
        frame_memory_give(held.back());
        EXPECT_LE(frame_memory_idle_bytes(), FRAME_MEMORY_IDLE_BYTES);
        EXPECT_LE(frame_memory_idle_blocks(), FRAME_MEMORY_IDLE_BLOCKS);
    }
}

// Threads taking, filling, checking and giving blocks of many sizes: no block
// is ever handed to two users at once.
TEST_F(FrameMemory, ThreadsNeverShareABlock) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &bad] {
            std::mt19937 rng{uint32_t(t)};
            for (int i = 0; i < 60; i++) {
                const uint64_t size = MiB / 2 + rng() % (6 * MiB);
                auto* p = static_cast<uint8_t*>(frame_memory_take(size));
                if (!p) {
                    bad++;
                    continue;
                }
                const uint8_t mark = uint8_t(t * 31 + i);
                std::memset(p, mark, size_t(size));
                std::this_thread::yield();
                for (uint64_t k = 0; k < size; k += 4093)
                    if (p[k] != mark) bad++;
                if (p[size - 1] != mark) bad++;
                frame_memory_give(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
