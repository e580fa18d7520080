// Frames produced ahead of a reader, and header reads answered without a
// production: through the read operation on real clips (same bytes as on
// demand), and with a counting producer (bounds, one production per frame,
// settings read when a production starts).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "fs/guards.h"
#include "fs/image_cache.h"
#include "fs/read_ahead.h"
#include "fs/stat_cache.h"
#include "support/clip_writer.h"
#include "support/operations_helper.h"
#include "support/saved_settings.h"

namespace {

using corvex::test::bytes;
using corvex::test::op_read_all;
using corvex::test::op_read_range;
using corvex::test::payload_layout;
using corvex::test::simple_clip_options;

constexpr uint64_t HEADER = 65536;
constexpr int W = 64, H = 32;
constexpr int FRAMES = 20;

std::string frame_path(const std::string& clip, int k) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s.KRX/%s_%06d.dng", clip.c_str(), clip.c_str(), k);
    return name;
}

class ReadAheadOperations : public corvex::test::operations_test {
protected:
    void make_clips() {
        for (auto [layout, name] : layouts) {
            simple_clip_options o;
            o.frames = FRAMES;
            o.width = W;
            o.height = H;
            o.audio = false;
            o.layout = layout;
            corvex::test::make_simple_clip(src(), std::string(name) + ".KRX", o);
        }
    }
    // Every frame of the clip read whole in this order; the bytes by frame.
    std::vector<bytes> read_in(const std::string& clip, const std::vector<int>& order) {
        std::vector<bytes> out(FRAMES);
        for (int k : order) EXPECT_EQ(op_read_all(frame_path(clip, k), &out[size_t(k)]), 0) << k;
        return out;
    }
    // Forgets everything produced, as a fresh mount would have it.
    void forget() {
        read_ahead_stop();
        image_buffer_free_all();
    }
    const std::pair<payload_layout, const char*> layouts[3] = {
        {payload_layout::packed, "PACK"}, {payload_layout::lzma, "LZMA"}, {payload_layout::lj92, "LJPG"}};
};

std::vector<int> forward() {
    std::vector<int> v;
    for (int k = 0; k < FRAMES; k++) v.push_back(k);
    return v;
}

TEST_F(ReadAheadOperations, FramesReadInOrderAreProducedAheadWithTheBytesOfOnDemandFrames) {
    make_clips();
    corvex_settings.badpix.store(1);
    corvex_settings.chroma_smooth.store(5);
    corvex_settings.fix_pattern_noise.store(1);
    const std::vector<int> order = forward();
    const std::vector<int> backward(order.rbegin(), order.rend());
    for (auto [layout, name] : layouts) {
        SCOPED_TRACE(name);
        const uint64_t before = read_ahead_queued();
        std::vector<bytes> ahead = read_in(name, forward());
        read_ahead_wait_idle();
        EXPECT_GT(read_ahead_queued(), before);
        forget();
        const uint64_t between = read_ahead_queued();
        std::vector<bytes> on_demand = read_in(name, backward);
        read_ahead_wait_idle();
        EXPECT_EQ(read_ahead_queued(), between);
        for (int k = 0; k < FRAMES; k++) {
            EXPECT_EQ(ahead[size_t(k)].size(), HEADER + W * H * 2);
            EXPECT_TRUE(ahead[size_t(k)] == on_demand[size_t(k)]) << "frame " << k;
        }
        forget();
    }
}

TEST_F(ReadAheadOperations, ReadsOutOfOrderAndHeaderReadsProduceNothingAhead) {
    make_clips();
    const uint64_t before = read_ahead_queued();
    bytes out;
    // Seeks: forward and back, never frame k right after frame k - 1.
    for (int k : {0, 2, 4, 7, 3, 9, 5, 11, 1, 19, 18, 17}) EXPECT_EQ(op_read_all(frame_path("LZMA", k), &out), 0);
    // Headers only, in order, as a tag reader takes them.
    for (int k = 0; k < FRAMES; k++)
        EXPECT_EQ(op_read_range(frame_path("PACK", k), 0, 4096, &out), 4096);
    read_ahead_wait_idle();
    EXPECT_EQ(read_ahead_queued(), before);
    for (const std::string& n : image_buffer_names()) EXPECT_EQ(n.find("PACK"), std::string::npos) << n;
}

TEST_F(ReadAheadOperations, HeaderAnswersEqualTheProducedFramesFirstBytes) {
    make_clips();
    struct setting_case {
        const char* what;
        int badpix, chroma, deflicker;
        bool header_alone;
    };
    const setting_case cases[] = {
        {"plain", 0, 0, 0, true},
        {"bad pixels and chroma", 2, 3, 0, true},
        {"deflicker", 0, 0, 3000, false},
    };
    for (const setting_case& c : cases) {
        for (auto [layout, name] : layouts) {
            SCOPED_TRACE(std::string(c.what) + " " + name);
            forget();
            corvex_settings.badpix.store(c.badpix);
            corvex_settings.chroma_smooth.store(c.chroma);
            corvex_settings.deflicker.store(c.deflicker);
            const std::string path = frame_path(name, 3);
            bytes head, tail, whole;
            ASSERT_EQ(op_read_range(path, 0, HEADER, &head), int(HEADER));
            ASSERT_EQ(op_read_range(path, 60000, HEADER - 60000, &tail), int(HEADER - 60000));
            // Answered from the header alone, nothing is cached.
            EXPECT_EQ(image_buffer_count(), c.header_alone ? 0 : 1);
            ASSERT_EQ(op_read_all(path, &whole), 0);
            ASSERT_EQ(whole.size(), HEADER + W * H * 2);
            EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin()));
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + 60000));
            // Once produced, header reads come from the entry.
            ASSERT_EQ(op_read_range(path, 100, 1000, &head), 1000);
            EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin() + 100));
        }
    }
    // A frame that cannot be produced fails its header reads as any read.
    bytes out;
    EXPECT_LT(op_read_range(frame_path("PACK", FRAMES + 5), 0, 4096, &out), 0);
}

// A fault in a production made ahead ends that production only: it is
// reported, the read-ahead thread goes on, nothing stays locked or open, and
// the reader gets the frame produced on demand.
TEST_F(ReadAheadOperations, AFaultInAProductionAheadLeavesThatFrameToItsReader) {
    if (!corvex_guards_catch_faults()) GTEST_SKIP() << "no guard catches faults in this build";
    make_clips();
    const std::vector<int> order = forward();
    const std::vector<bytes> want = read_in("LZMA", std::vector<int>(order.rbegin(), order.rend()));
    forget();
    const int descriptors = corvex::test::open_descriptor_count();
    bytes out;
    ASSERT_EQ(op_read_all(frame_path("LZMA", 0), &out), 0);
    ASSERT_EQ(op_read_all(frame_path("LZMA", 1), &out), 0);
    read_ahead_wait_idle();
    // Frames 2 to 15 are made: reading frame 2 queues frame 16 alone, and its
    // production is the only one that runs.
    testing::internal::CaptureStderr();
    corvex_test_fault_arm("process_frame");
    ASSERT_EQ(op_read_all(frame_path("LZMA", 2), &out), 0);
    read_ahead_wait_idle();
    corvex_test_fault_arm(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("caught exception 0xC0000005"), std::string::npos) << err;
    EXPECT_EQ(corvex::test::open_descriptor_count(), descriptors);
    // A lock left held would make the read of frame 16 wait for ever.
    auto rest = std::async(std::launch::async, [&] {
        std::vector<bytes> got(FRAMES);
        for (int k = 2; k < FRAMES; k++) EXPECT_EQ(op_read_all(frame_path("LZMA", k), &got[size_t(k)]), 0) << k;
        return got;
    });
    ASSERT_EQ(rest.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a read hangs";
    const std::vector<bytes> got = rest.get();
    for (int k = 2; k < FRAMES; k++) EXPECT_TRUE(got[size_t(k)] == want[size_t(k)]) << "frame " << k;
}

// ---- a counting producer ---------------------------------------------------

struct production_log {
    std::mutex lock;
    std::map<std::string, int> produced;
    int max_entries = 0;
    std::atomic<int> delay_ms{2};
    std::string slow;  // this name takes slow_ms
    std::atomic<int> slow_ms{400};
};
production_log* log_of() {
    static production_log l;
    return &l;
}

// Fills the entry with its name, after a short wait, and counts the call.
void counting_producer(image_buffer* e) {
    production_log& l = *log_of();
    std::this_thread::sleep_for(std::chrono::milliseconds(l.slow == e->name ? l.slow_ms.load() : l.delay_ms.load()));
    const size_t n = std::strlen(e->name) + 1;
    e->data = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(e->data, e->name, n);
    e->data_size = n;
    e->header = static_cast<uint8_t*>(std::calloc(16, 1));
    e->header_size = 16;
    std::lock_guard<std::mutex> hold(l.lock);
    l.produced[e->name]++;
}

class ReadAheadCounting : public ::testing::Test {
protected:
    void SetUp() override {
        read_ahead_stop();
        image_buffer_free_all();
        stat_cache_free_all();
        production_log& l = *log_of();
        std::lock_guard<std::mutex> hold(l.lock);
        l.produced.clear();
        l.max_entries = 0;
        l.delay_ms.store(2);
        l.slow.clear();
        l.slow_ms.store(400);
    }
    void TearDown() override {
        read_ahead_stop();
        image_buffer_free_all();
        stat_cache_free_all();
    }
    // A clip of `frames` frames as the attribute cache knows it.
    static std::string clip(const std::string& name, uint32_t frames) {
        std::string krx = "/nowhere/" + name + ".KRX";
        struct stat st {};
        stat_cache_add(krx.c_str(), &st, frames);
        return krx;
    }
    // What the read operation does for a read of a frame's samples, then the close.
    static bool read_frame(const std::string& path, const std::string& krx, uint64_t caller = 1) {
        read_ahead_note(path.c_str(), krx.c_str(), caller, counting_producer);
        image_buffer* e = image_buffer_get(path.c_str(), counting_producer);
        bool ok = e && e->data && std::strcmp(reinterpret_cast<const char*>(e->data), path.c_str()) == 0;
        image_buffer_unpin(e);
        image_buffer_release_name(path.c_str());
        // Producers may not ask the cache anything: the count is taken here.
        const int count = image_buffer_count();
        production_log& l = *log_of();
        std::lock_guard<std::mutex> hold(l.lock);
        l.max_entries = std::max(l.max_entries, count);
        return ok;
    }
};

TEST_F(ReadAheadCounting, ManyReadersGetEveryFrameProducedOnceWithinTheCachesBounds) {
    const int readers = 4, frames = 40;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int r = 0; r < readers; r++) {
        const std::string name = "R" + std::to_string(r);
        const std::string krx = clip(name, frames);
        threads.emplace_back([&, r, name, krx] {
            for (int k = 0; k < frames; k++)
                if (!read_frame(frame_path(name, k), krx, uint64_t(100 + r))) bad++;
        });
    }
    for (auto& t : threads) t.join();
    read_ahead_wait_idle();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(read_ahead_queued(), 0u);
    production_log& l = *log_of();
    std::lock_guard<std::mutex> hold(l.lock);
    // Each frame once, nothing past a clip's end.
    EXPECT_EQ(l.produced.size(), size_t(readers * frames));
    for (const auto& [name, count] : l.produced) EXPECT_EQ(count, 1) << name;
    EXPECT_LE(l.max_entries, IMAGE_BUFFER_MOST_ENTRIES);
}

TEST_F(ReadAheadCounting, AReaderWaitsForTheFrameBeingProducedAheadOfIt) {
    const std::string krx = clip("W", 20);
    log_of()->slow = frame_path("W", 2);
    // The second frame in order starts productions of frames 2 and on at once;
    // frame 2 is then asked for while it is being made.
    ASSERT_TRUE(read_frame(frame_path("W", 0), krx));
    ASSERT_TRUE(read_frame(frame_path("W", 1), krx));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(read_frame(frame_path("W", 2), krx));
    EXPECT_GT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
    read_ahead_wait_idle();
    production_log& l = *log_of();
    std::lock_guard<std::mutex> hold(l.lock);
    for (const auto& [name, count] : l.produced) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(l.produced.count(frame_path("W", 2 + READ_AHEAD_FRAMES)), 1u);
    EXPECT_EQ(l.produced.count(frame_path("W", 3 + READ_AHEAD_FRAMES)), 0u);
}

// A reader that waits longer than the idle time for its own frame has not
// stopped, neither when it comes back nor for another reader that reads
// meanwhile: what was made ahead of it stays its own and is not made again.
TEST_F(ReadAheadCounting, AReaderWaitingLongForItsFrameKeepsWhatWasMadeAhead) {
    const std::string krx = clip("L", 20), other = clip("M", 20);
    log_of()->slow = frame_path("L", 1);
    log_of()->slow_ms.store(READ_AHEAD_IDLE_SECONDS * 1000 + 300);
    std::thread meanwhile([&] {
        for (int k = 0; k < 20; k++) {
            EXPECT_TRUE(read_frame(frame_path("M", k), other, 2)) << k;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    for (int k = 0; k < 20; k++) EXPECT_TRUE(read_frame(frame_path("L", k), krx)) << k;
    meanwhile.join();
    read_ahead_wait_idle();
    production_log& l = *log_of();
    std::lock_guard<std::mutex> hold(l.lock);
    EXPECT_EQ(l.produced.size(), 40u);
    for (const auto& [name, count] : l.produced) EXPECT_EQ(count, 1) << name;
}

TEST_F(ReadAheadCounting, AReaderThatStopsLeavesItsUnreadFramesIdle) {
    const std::string krx = clip("S", 30);
    ASSERT_TRUE(read_frame(frame_path("S", 0), krx));
    ASSERT_TRUE(read_frame(frame_path("S", 1), krx));
    read_ahead_wait_idle();
    image_buffer* ahead = image_buffer_find_produced(frame_path("S", 2).c_str());
    ASSERT_NE(ahead, nullptr);
    EXPECT_EQ(ahead->in_use.load(), 1u);
    image_buffer_unpin(ahead);
    // Other readers take every place: the first one is forgotten.
    for (int r = 0; r < READ_AHEAD_READERS; r++) read_frame(frame_path("S", 5), krx, uint64_t(2 + r));
    ahead = image_buffer_find_produced(frame_path("S", 2).c_str());
    if (ahead) {  // idle entries may already have been evicted
        EXPECT_EQ(ahead->in_use.load(), 0u);
        image_buffer_unpin(ahead);
    }
}

TEST_F(ReadAheadCounting, AJumpLeavesTheFramesMadeAheadIdleAndStartsNothing) {
    const std::string krx = clip("J", 30);
    ASSERT_TRUE(read_frame(frame_path("J", 0), krx));
    ASSERT_TRUE(read_frame(frame_path("J", 1), krx));
    read_ahead_wait_idle();
    const uint64_t started = read_ahead_queued();
    ASSERT_TRUE(read_frame(frame_path("J", 20), krx));
    read_ahead_wait_idle();
    EXPECT_EQ(read_ahead_queued(), started);
    for (int k = 2; k < 2 + READ_AHEAD_FRAMES; k++) {
        if (image_buffer* e = image_buffer_find_produced(frame_path("J", k).c_str())) {
            EXPECT_EQ(e->in_use.load(), 0u) << k;
            image_buffer_unpin(e);
        }
    }
    std::lock_guard<std::mutex> hold(log_of()->lock);
    EXPECT_EQ(log_of()->produced.count(frame_path("J", 21)), 0u);
}

// A program run once per frame (a shell loop) reads each frame as a new
// caller: the next frame read after the caller of the frame before has ended
// goes on with its reader; while that caller still runs, the new one is a
// reader of its own.
TEST_F(ReadAheadCounting, ANewCallerGoesOnWhereAnEndedOneStopped) {
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const struct {
        uint64_t first;
        bool followed;
    } cases[] = {{uint64_t(ended), true}, {uint64_t(getpid()), false}};
    for (const auto& c : cases) {
        SetUp();
        const std::string krx = clip("P", 30);
        ASSERT_TRUE(read_frame(frame_path("P", 0), krx, c.first));
        const uint64_t before = read_ahead_queued();
        ASSERT_TRUE(read_frame(frame_path("P", 1), krx, 1));
        read_ahead_wait_idle();
        EXPECT_EQ(read_ahead_queued() > before, c.followed) << c.first;
    }
}

// A production that starts after a settings change uses the new value, also
// when its frame was queued before the change.
std::atomic<int> production_sequence{0};
struct seen_setting {
    int sequence, badpix;
};
std::mutex seen_lock;
std::vector<seen_setting> seen;

void settings_producer(image_buffer* e) {
    const int s = production_sequence.fetch_add(1);
    const int v = corvex_settings.badpix.load();
    {
        std::lock_guard<std::mutex> hold(seen_lock);
        seen.push_back({s, v});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    e->data = static_cast<uint8_t*>(std::calloc(1, 1));
    e->data_size = 1;
    e->header = static_cast<uint8_t*>(std::calloc(16, 1));
    e->header_size = 16;
}

TEST_F(ReadAheadCounting, ASettingsChangeReachesProductionsStartedAfterIt) {
    corvex::test::saved_settings keep;
    corvex_settings.badpix.store(0);
    constexpr int frames = 60, changed_at = 10;
    const std::string krx = clip("C", frames);
    int change = -1;
    for (int k = 0; k < frames; k++) {
        const std::string path = frame_path("C", k);
        read_ahead_note(path.c_str(), krx.c_str(), 1, settings_producer);
        if (k == changed_at) {
            corvex_settings.badpix.store(2);
            change = production_sequence.fetch_add(1);
        }
        image_buffer* e = image_buffer_get(path.c_str(), settings_producer);
        image_buffer_unpin(e);
        image_buffer_release_name(path.c_str());
    }
    read_ahead_wait_idle();
    std::lock_guard<std::mutex> hold(seen_lock);
    int after = 0;
    for (const seen_setting& s : seen)
        if (s.sequence > change) {
            after++;
            EXPECT_EQ(s.badpix, 2) << s.sequence;
        }
    // At most READ_AHEAD_FRAMES of the later frames had started before the change.
    EXPECT_GE(after, frames - (changed_at + 1) - READ_AHEAD_FRAMES);
}

}  // namespace
