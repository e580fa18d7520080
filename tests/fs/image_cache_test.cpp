/*
 * Tests a cache of image buffers keyed by name and filled on demand by a producer callback. A get
 * runs the producer when the entry has no data yet and returns the entry pinned; the caller reads
 * it and unpins it, while a release by name clears the separate in_use mark. Entries are evicted
 * as new names are inserted, so many tests insert frames and then compare the names that are left,
 * oldest first. The cache and the call counts are global to the process, so the fixture empties
 * both before each test. The later tests run threads against the cache.
 */
#include "fs/image_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/name_map.h"

namespace {

// A fake producer: a small header and a data pattern derived from the name,
// with per-name call counts so tests can see when a name was produced.
std::mutex calls_lock;
// Guarded by calls_lock, because producers may run on several threads at once.
std::map<std::string, int> calls;

int calls_of(const std::string& name) {
    std::lock_guard<std::mutex> hold(calls_lock);
    // operator[] adds a zero count for a name that was never produced, so even this lookup can
    // change the map and needs the lock.
    return calls[name];
}

uint8_t pattern_byte(const char* name, size_t i) {
    size_t h = std::hash<std::string>{}(name);
    // Cycles through the eight bytes of the name's hash and adds the position. For i = 9 it takes
    // hash byte 1 and adds 9, so a buffer filled for another name is told apart by its content.
    return uint8_t((h >> (8 * (i % 8))) + i);
}

constexpr size_t DATA_SIZE = 4096;
constexpr size_t HEADER_SIZE = 64;

void fill(image_buffer* e) {
    // Both blocks come from the C allocator and pass to the entry; no test frees them itself.
    auto* header = static_cast<uint8_t*>(std::calloc(HEADER_SIZE, 1));
    auto* data = static_cast<uint8_t*>(std::malloc(DATA_SIZE));
    for (size_t i = 0; i < DATA_SIZE; i++) data[i] = pattern_byte(e->name, i);
    e->header = header;
    e->header_size = HEADER_SIZE;
    e->data_size = DATA_SIZE;
    e->data = data;
}

void pattern_producer(image_buffer* e) {
    {
        // The lock covers the count alone and ends before fill, so producers of different names
        // can fill at the same time.
        std::lock_guard<std::mutex> hold(calls_lock);
        calls[e->name]++;
    }
    fill(e);
}

bool has_pattern(const image_buffer* e) {
    // Data and sizes are tested first, so an empty entry returns false instead of being read
    // through a null pointer.
    if (!e->data || e->data_size != DATA_SIZE || e->header_size != HEADER_SIZE) return false;
    for (size_t i = 0; i < DATA_SIZE; i++)
        if (e->data[i] != pattern_byte(e->name, i)) return false;
    return true;
}

// Fills the header, then gives up before the data: a writer that failed.
void failing_producer(image_buffer* e) {
    {
        std::lock_guard<std::mutex> hold(calls_lock);
        calls[e->name]++;
    }
    e->header = static_cast<uint8_t*>(std::calloc(HEADER_SIZE, 1));
    e->header_size = HEADER_SIZE;
    // The size is set although no data follows, which lets the test see that the cache resets it
    // to 0.
    e->data_size = DATA_SIZE;
}

void slow_producer(image_buffer* e) {
    // The delay keeps the production running long enough for other threads to ask for the same
    // name meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pattern_producer(e);
}

// Adding 1000000 and dropping the first digit pads the number to six digits: 7 becomes "1000007",
// then "000007", giving "/clip.KRX/clip_000007.dng".
std::string frame(int i) { return "/clip.KRX/clip_" + std::to_string(1000000 + i).substr(1) + ".dng"; }

// A file opened, read completely and closed.
void read_and_close(const std::string& name) {
    image_buffer* e = image_buffer_get(name.c_str(), pattern_producer);
    // A failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_NE(e, nullptr);
    image_buffer_unpin(e);
    image_buffer_release_name(name.c_str());
}

// A file opened and read but not closed.
void read_keep_open(const std::string& name) {
    image_buffer* e = image_buffer_get(name.c_str(), pattern_producer);
    ASSERT_NE(e, nullptr);
    image_buffer_unpin(e);
}

bool cached(const std::string& name) {
    // Searches the list of names instead of calling get, since a get would produce a missing entry
    // and could evict another one.
    for (const std::string& n : image_buffer_names())
        if (n == name) return true;
    return false;
}

class ImageCache : public ::testing::Test {
protected:
    void SetUp() override {
        image_buffer_free_all();
        std::lock_guard<std::mutex> hold(calls_lock);
        calls.clear();
    }
    void TearDown() override { image_buffer_free_all(); }
};

TEST_F(ImageCache, ProducesOnceAndServesLaterGetsFromTheEntry) {
    image_buffer* a = image_buffer_get("/c.KRX/c_000001.dng", pattern_producer);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(has_pattern(a));
    EXPECT_EQ(a->in_use.load(), 1u);
    image_buffer_unpin(a);
    image_buffer* b = image_buffer_get("/c.KRX/c_000001.dng", pattern_producer);
    EXPECT_EQ(a, b);
    EXPECT_EQ(calls_of("/c.KRX/c_000001.dng"), 1);
    // Pins count the holds still open. The first get was unpinned, so only the second one is left.
    EXPECT_EQ(b->pins.load(), 1u);
    image_buffer_unpin(b);
    EXPECT_EQ(b->pins.load(), 0u);
}

TEST_F(ImageCache, NamesCompareExactlySoCaseVariantsAreProducedTwice) {
    image_buffer* lower = image_buffer_get("/c.KRX/c_000001.dng", pattern_producer);
    image_buffer* upper = image_buffer_get("/c.KRX/c_000001.DNG", pattern_producer);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(calls_of("/c.KRX/c_000001.dng"), 1);
    EXPECT_EQ(calls_of("/c.KRX/c_000001.DNG"), 1);
    image_buffer_unpin(lower);
    image_buffer_unpin(upper);
}

TEST_F(ImageCache, FailedProductionLeavesAnEmptyEntryThatIsProducedAgain) {
    const char* name = "/c.KRX/_PREVIEW.gif";
    image_buffer* e = image_buffer_get(name, failing_producer);
    ASSERT_NE(e, nullptr);
    // Nothing half-made is served: no data, and the header written so far is gone.
    EXPECT_EQ(e->data, nullptr);
    EXPECT_EQ(e->header, nullptr);
    EXPECT_EQ(e->header_size, 0u);
    EXPECT_EQ(e->data_size, 0u);
    // Even an entry without data comes back pinned, so the caller has to end its hold as usual.
    image_buffer_unpin(e);
    EXPECT_EQ(image_buffer_names().size(), 1u);

    image_buffer* again = image_buffer_get(name, pattern_producer);
    // The failed entry stayed in the list and is filled in place, hence the same pointer and a
    // count of 2.
    EXPECT_EQ(again, e);
    EXPECT_TRUE(has_pattern(again));
    EXPECT_EQ(calls_of(name), 2);
    image_buffer_unpin(again);
}

TEST_F(ImageCache, SixFilesReadAndClosedLeaveFiveWithTheOldestGone) {
    for (int i = 0; i < 6; i++) read_and_close(frame(i));
    std::vector<std::string> expected;
    for (int i = 1; i < 6; i++) expected.push_back(frame(i));
    EXPECT_EQ(image_buffer_names(), expected);
}

TEST_F(ImageCache, TwentyOpenFilesNeverExceedTheBoundAndTheOldestIsProducedAgain) {
    for (int i = 0; i < 20; i++) {
        read_keep_open(frame(i));
        EXPECT_LE(image_buffer_names().size(), size_t(IMAGE_BUFFER_MOST_ENTRIES));
    }
    std::vector<std::string> expected;
    // With all entries open, eviction goes by age alone, so the survivors are the last
    // IMAGE_BUFFER_MOST_ENTRIES frames.
    for (int i = 20 - IMAGE_BUFFER_MOST_ENTRIES; i < 20; i++) expected.push_back(frame(i));
    EXPECT_EQ(image_buffer_names(), expected);
    // frame(0) was evicted long ago, so this get has to run the producer a second time.
    read_keep_open(frame(0));
    EXPECT_EQ(calls_of(frame(0)), 2);
}

TEST_F(ImageCache, EntriesInUseAreSparedWhileAtMostTheInUseLimitExist) {
    // Oldest first: two open files, then three closed ones.
    read_keep_open(frame(0));
    read_keep_open(frame(1));
    for (int i = 2; i < 5; i++) read_and_close(frame(i));
    read_keep_open(frame(5));  // five existed: the oldest idle one goes, not the oldest
    EXPECT_EQ(image_buffer_names(),
              (std::vector<std::string>{frame(0), frame(1), frame(3), frame(4), frame(5)}));
    for (int i = 6; i < 12; i++) read_keep_open(frame(i));
    // The last idle one went at the next insertion; then every open one stays.
    std::vector<std::string> expected{frame(0), frame(1)};
    // Frames 0, 1 and 5 to 11 make nine open entries, more than the five that are kept when the
    // files are closed.
    for (int i = 5; i < 12; i++) expected.push_back(frame(i));
    EXPECT_EQ(image_buffer_names(), expected);
}

TEST_F(ImageCache, IdleEntryGotAgainStaysIdle) {
    read_and_close(frame(0));
    // The second get finds the entry and does not set its in_use mark again. When frame(5) is
    // inserted, five entries exist and frame(0) is the idle one that goes.
    read_keep_open(frame(0));
    for (int i = 1; i < 6; i++) read_keep_open(frame(i));
    EXPECT_FALSE(cached(frame(0)));
}

TEST_F(ImageCache, OneCloseOfTwoOpensMarksTheEntryIdle) {
    image_buffer* first = image_buffer_get(frame(0).c_str(), pattern_producer);
    image_buffer* second = image_buffer_get(frame(0).c_str(), pattern_producer);
    image_buffer_unpin(first);
    image_buffer_unpin(second);
    // in_use is a mark and not a count of opens, so a single release by name clears it for both
    // readers.
    image_buffer_release_name(frame(0).c_str());
    EXPECT_EQ(second->in_use.load(), 0u);
    image_buffer_release_name("/no/such/name.dng");  // changes nothing
    EXPECT_EQ(image_buffer_names().size(), 1u);
}

TEST_F(ImageCache, ReleaseClearsTheMarkAndEndsTheHold) {
    image_buffer* e = image_buffer_get("/c.KRX/_PREVIEW.gif", pattern_producer);
    image_buffer_release(e);
    // The entry is read after its hold has ended, which works here because nothing has been
    // inserted since that could evict it.
    EXPECT_EQ(e->in_use.load(), 0u);
    EXPECT_EQ(e->pins.load(), 0u);
    // The insertion of frame(4) finds five entries, the released one and frames 0 to 3, and evicts
    // the idle one.
    for (int i = 0; i < 5; i++) read_keep_open(frame(i));
    EXPECT_FALSE(cached("/c.KRX/_PREVIEW.gif"));
}

TEST_F(ImageCache, PinnedEntriesSurviveEvictionEvenWhenIdle) {
    image_buffer* held[3];
    for (int i = 0; i < 3; i++) {
        held[i] = image_buffer_get(frame(i).c_str(), pattern_producer);
        image_buffer_release_name(frame(i).c_str());  // idle, but still pinned
    }
    for (int i = 3; i < 40; i++) read_keep_open(frame(i));
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(cached(frame(i)));
        EXPECT_TRUE(has_pattern(held[i]));  // ASan would see a freed entry here
        image_buffer_unpin(held[i]);
    }
    EXPECT_EQ(image_buffer_names().size(), size_t(IMAGE_BUFFER_MOST_ENTRIES));
    // Without their pins the three held entries are ordinary idle ones, and the next insertion
    // takes the oldest, frame(0).
    read_keep_open(frame(40));
    EXPECT_FALSE(cached(frame(0)));
}

TEST_F(ImageCache, EveryEntryPinnedLetsTheListGrowPastTheBound) {
    std::vector<image_buffer*> held;
    for (int i = 0; i < 20; i++) held.push_back(image_buffer_get(frame(i).c_str(), pattern_producer));
    EXPECT_EQ(image_buffer_names().size(), 20u);
    for (image_buffer* e : held) image_buffer_unpin(e);
    // One insertion removes as many entries as needed to get back to the bound, not just one.
    read_keep_open(frame(20));
    EXPECT_EQ(image_buffer_names().size(), size_t(IMAGE_BUFFER_MOST_ENTRIES));
}

TEST_F(ImageCache, ManyConcurrentReadersOfOneNameProduceItOnce) {
    constexpr int THREADS = 8;
    // Lines up the threads so that their gets overlap.
    std::barrier start(THREADS);
    std::vector<image_buffer*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            image_buffer* e = image_buffer_get("/c.KRX/c_000007.dng", slow_producer);
            // Each thread writes its own slot, so no lock is needed. The content is checked before
            // the unpin, while the entry cannot be evicted.
            seen[t] = e && has_pattern(e) ? e : nullptr;
            image_buffer_unpin(e);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls_of("/c.KRX/c_000007.dng"), 1);
    for (image_buffer* e : seen) EXPECT_EQ(e, seen[0]);
    // The loop above would also pass if every slot were null.
    EXPECT_NE(seen[0], nullptr);
}

// Production of one name must not hold up requests for other names.
std::mutex gate_lock;
std::condition_variable gate;
// Guarded by gate_lock while a waiting producer runs.
bool other_done = false;

void waits_for_other(image_buffer* e) {
    std::unique_lock<std::mutex> hold(gate_lock);
    // The predicate covers a flag set before the wait begins. The time limit turns a blocked cache
    // into a failed test instead of a hang, because the entry is then left without data.
    gate.wait_for(hold, std::chrono::seconds(5), [] { return other_done; });
    if (other_done) fill(e);
}

TEST_F(ImageCache, OtherNamesAreServedWhileOneIsProduced) {
    // Set without the lock, as the thread that reads it has not started yet.
    other_done = false;
    auto slow = std::async(std::launch::async, [] {
        image_buffer* e = image_buffer_get("/c.KRX/c_000001.dng", waits_for_other);
        bool ok = e && e->data != nullptr;
        image_buffer_unpin(e);
        return ok;
    });
    // Gives the other thread time to enter its producer, so that the next get really overlaps with
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    image_buffer* other = image_buffer_get("/c.KRX/c_000002.dng", pattern_producer);
    EXPECT_TRUE(has_pattern(other));
    image_buffer_unpin(other);
    {
        std::lock_guard<std::mutex> hold(gate_lock);
        other_done = true;
    }
    gate.notify_all();
    // False if the get of the other name was held up until the producer's five seconds ran out.
    EXPECT_TRUE(slow.get());
}

TEST_F(ImageCache, EvictionNeverWaitsForAnEntryBeingProduced) {
    other_done = false;
    // The oldest entry is still being produced: its lock is held and its requester pins it.
    auto slow = std::async(std::launch::async, [] {
        image_buffer* e = image_buffer_get(frame(0).c_str(), waits_for_other);
        bool ok = e && e->data != nullptr;
        image_buffer_unpin(e);
        return ok;
    });
    while (!cached(frame(0))) std::this_thread::yield();
    // Every insertion from the fifth on walks the list from that entry.
    for (int i = 1; i < 9; i++) read_and_close(frame(i));
    {
        std::lock_guard<std::mutex> hold(gate_lock);
        other_done = true;
    }
    gate.notify_all();
    EXPECT_TRUE(slow.get());  // false: the insertions waited until the production gave up
    EXPECT_TRUE(cached(frame(0)));
    // Frame 0 stays pinned while each insertion from frame 5 on removes the oldest closed one:
    // frame 5 removes 1 and frame 8 removes 4, leaving 0, 5, 6, 7 and 8.
    EXPECT_EQ(image_buffer_names().size(), 5u);
}

// A producer that maps its name through the name map, as the real ones do.
void mapping_producer(image_buffer* e) {
    (void)name_map_find(e->name);
    fill(e);
}

TEST_F(ImageCache, ConcurrentGetsReleasesAndEvictionNeverServeAFreedOrForeignEntry) {
    constexpr int THREADS = 16;
    constexpr int NAMES = 30;
#ifdef CORVEX_SANITIZER_BUILD
    constexpr int ROUNDS = 600;  // the sanitizers make each round many times slower
#else
    constexpr int ROUNDS = 3000;
#endif
    // One name is mapped and the others are not, so the producer's lookups take both outcomes.
    name_map_add("/src/x.KRX", frame(3).c_str());
    std::atomic<int> bad{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            // Seeded with the thread number, so each thread repeats its sequence of names in every
            // run, though the interleaving differs.
            std::mt19937 rng(t);
            for (int r = 0; r < ROUNDS; r++) {
                std::string name = frame(int(rng() % NAMES));
                image_buffer* e = image_buffer_get(name.c_str(), mapping_producer);
                if (!e) {
                    bad++;
                    continue;
                }
                if (name != e->name || !has_pattern(e)) bad++;
                // Each thread pins at most one entry, so 16 threads never force the list past its bound.
                int n = image_buffer_count();
                // Raises the shared maximum without a lock. A failed exchange reloads m: with n =
                // 12 and m = 10, another thread storing 14 first makes m 14 and ends the loop.
                for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
                }
                // Two of the four values reach the default, so about half of the gets leave the
                // in_use mark alone.
                switch (rng() % 4) {
                    case 0: image_buffer_release(e); break;
                    // After the unpin the entry may be evicted by another thread, so the release
                    // goes by name and not through e.
                    case 1: image_buffer_unpin(e); image_buffer_release_name(name.c_str()); break;
                    default: image_buffer_unpin(e); break;
                }
            }
        });
    for (auto& t : threads) t.join();
    name_map_free_all();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(most.load(), IMAGE_BUFFER_MOST_ENTRIES);
    EXPECT_EQ(size_t(image_buffer_count()), image_buffer_names().size());
}

}  // namespace
