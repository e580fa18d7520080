#include "fs/read_ahead.h"

#include <fuse.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fault_cleanup.h"
#include "container/clip_index.h"
#include "fs/guards.h"
#include "fs/stat_cache.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Six digits before the extension: the frame names the clip directory lists.
constexpr int DIGITS = 6;
constexpr int MAX_NAMED_FRAME = 999999;

struct frame_name_parts {
    std::string prefix, suffix;
    int frame = -1;
};

bool split_frame_name(const char* path, frame_name_parts* out) {
    const char* dot = std::strrchr(path, '.');
    if (!dot || dot - path < DIGITS + 1) return false;
    const char* digits = dot - DIGITS;
    int frame = 0;
    for (const char* p = digits; p < dot; p++) {
        if (*p < '0' || *p > '9') return false;
        frame = frame * 10 + (*p - '0');
    }
    // A longer run of digits is a frame of a million or more: not followed.
    if (digits[-1] >= '0' && digits[-1] <= '9') return false;
    out->prefix.assign(path, digits);
    out->suffix.assign(dot);
    out->frame = frame;
    return true;
}

std::string name_of(const std::string& prefix, int frame, const std::string& suffix) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", frame);
    return prefix + digits + suffix;
}

// One reader of one clip, known by the frame it read last.
struct reader {
    uint64_t caller = 0;
    std::string prefix, suffix, krx;
    int last = -1;
    int64_t frames = -1;       // the clip's frame count, once it is needed
    std::vector<int> ahead;    // frames queued or produced for it and not read yet
    clock_type::time_point used;
    uint64_t id = 0;
};

// The entry is held from the moment the frame is queued: it cannot be evicted
// before its production, and a reader that gets there first produces it
// itself, in the same entry.
struct job {
    image_buffer* entry;
    image_buffer_producer producer;
    uint64_t reader_id;
    int frame;
};

// Drops the queued jobs that match, with their holds.
template <typename Pred> void drop_jobs_locked(std::deque<job>& queue, Pred pred) {
    std::erase_if(queue, [&](const job& j) {
        if (!pred(j)) return false;
        image_buffer_drop_hold(j.entry);
        return true;
    });
}

struct state {
    std::mutex lock;
    std::condition_variable work, idle;
    std::vector<reader> readers;
    std::deque<job> queue;
    std::vector<std::thread> threads;
    int running = 0;    // productions under way
    bool stopping = false;
    uint64_t next_id = 1;
    uint64_t queued = 0;
};

state& the() {
    static state s;
    return s;
}

// Over all readers: frames queued or produced ahead and not read yet.
int ahead_of_all(const state& s) {
    size_t n = 0;
    for (const reader& r : s.readers) n += r.ahead.size();
    return int(n);
}

// The reader's unread frames go idle (their files were never opened, so
// nothing else would ever release them) and its queued jobs are dropped.
// Releasing takes the cache's list lock; this module's lock is taken first.
void forget_locked(state& s, reader& r) {
    for (int f : r.ahead) image_buffer_release_name(name_of(r.prefix, f, r.suffix).c_str());
    r.ahead.clear();
    drop_jobs_locked(s.queue, [&](const job& j) { return j.reader_id == r.id; });
}

// A caller is a thread id; one that no longer exists has ended.
bool caller_ended(uint64_t caller) {
    if (caller == 0 || caller > uint64_t(INT32_MAX)) return false;
    return kill(pid_t(caller), 0) != 0 && errno == ESRCH;
}

void drop_stale_locked(state& s, clock_type::time_point now) {
    const auto limit = std::chrono::seconds(READ_AHEAD_IDLE_SECONDS);
    for (auto it = s.readers.begin(); it != s.readers.end();) {
        // One still waiting for its frame, or copying it, has not stopped.
        if (now - it->used > limit && !image_buffer_pinned(name_of(it->prefix, it->last, it->suffix).c_str())) {
            forget_locked(s, *it);
            it = s.readers.erase(it);
        } else {
            ++it;
        }
    }
}

int produce_one(void* arg) {
    const job& j = *static_cast<const job*>(arg);
    // Found produced when the reader got there first: then nothing is done.
    image_buffer_produce_held(j.entry, j.producer);
    return 0;
}

void worker() {
    state& s = the();
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.work.wait(hold, [&] { return s.stopping || !s.queue.empty(); });
        if (s.stopping) return;
        job j = std::move(s.queue.front());
        s.queue.pop_front();
        s.running++;
        hold.unlock();
        // A fault or an exception in the production is caught and reported as
        // in a file-system operation; the entry stays unproduced for its reader.
        corvex_run_guarded("read_ahead", __LINE__, produce_one, &j);
        image_buffer_drop_hold(j.entry);
        hold.lock();
        s.running--;
        if (s.queue.empty() && s.running == 0) s.idle.notify_all();
    }
}

// False when no thread could be started: then nothing is made ahead.
bool start_threads_locked(state& s) {
    if (!s.threads.empty() || s.stopping) return !s.threads.empty();
    try {
        for (int i = 0, n = read_ahead_thread_count(); i < n; i++) s.threads.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads serve as well, only slower.
    }
    return !s.threads.empty();
}

// Queues the frames after r.last that are neither queued nor produced for it,
// within both bounds and the clip.
void schedule_locked(state& s, reader& r, image_buffer_producer producer) {
    if (r.frames < 0) {
        uint32_t frames = 0;
        r.frames = stat_cache_find(r.krx.c_str(), &frames) ? int64_t(frames)
                                                           : int64_t(count_indexed_video_frames(r.krx.c_str()));
    }
    if (!start_threads_locked(s)) return;
    // Entries made ahead stay in use until read, as does the frame each
    // reader copies and, for a moment, one it waited for: room is left for
    // two per reader, so that eviction never takes a frame made ahead, and
    // for one reader more, so that a reader that comes while frames are
    // being made does not push the cache past its bounds.
    const int readers = int(s.readers.size()) + 1;
    const int allowed = std::min(READ_AHEAD_TOTAL, IMAGE_BUFFER_IN_USE_LIMIT - 2 * readers);
    int ahead = ahead_of_all(s);
    bool added = false;
    for (int f = r.last + 1; f <= r.last + READ_AHEAD_FRAMES; f++) {
        if (f > MAX_NAMED_FRAME || f >= r.frames || ahead >= allowed) break;
        if (std::find(r.ahead.begin(), r.ahead.end(), f) != r.ahead.end()) continue;
        image_buffer* e = image_buffer_hold(name_of(r.prefix, f, r.suffix).c_str());
        if (!e) break;
        try {
            r.ahead.push_back(f);
            s.queue.push_back(job{e, producer, r.id, f});
        } catch (...) {
            // A hold nobody drops would pin the entry for good.
            std::erase(r.ahead, f);
            image_buffer_drop_hold(e);
            throw;
        }
        ahead++;
        s.queued++;
        added = true;
    }
    if (added) s.work.notify_all();
}

void note(const char* path, const char* krx_path, uint64_t caller, image_buffer_producer producer) {
    frame_name_parts parts;
    if (!path || !krx_path || !split_frame_name(path, &parts)) return;
    state& s = the();
    fault_guarded_lock hold(s.lock);
    if (s.stopping) return;
    const auto now = clock_type::now();
    const int k = parts.frame;
    auto same_clip = [&](const reader& r) { return r.prefix == parts.prefix && r.suffix == parts.suffix; };
    auto own = [&] {
        return std::find_if(s.readers.begin(), s.readers.end(),
                            [&](const reader& r) { return r.caller == caller && same_clip(r); });
    };
    auto it = own();
    if (it == s.readers.end()) {
        // One program per frame, as a shell loop runs them: the next frame read
        // by a new caller after the one that read the frame before has ended
        // goes on with that reader.
        it = std::find_if(s.readers.begin(), s.readers.end(), [&](const reader& r) {
            return same_clip(r) && r.last == k - 1 && caller_ended(r.caller);
        });
        if (it != s.readers.end()) it->caller = caller;
    }
    // The reader is back, however long its last frame took: it has not stopped.
    if (it != s.readers.end()) it->used = now;
    drop_stale_locked(s, now);
    it = own();
    if (it != s.readers.end()) {
        reader& r = *it;
        // The many reads of one frame file.
        if (r.last == k) return;
        if (r.last == k - 1) {
            r.last = k;
            // Frame k is read now: it leaves the reader's count, and a job for
            // it that has not started is left to the reader.
            std::erase(r.ahead, k);
            drop_jobs_locked(s.queue, [&](const job& j) { return j.reader_id == r.id && j.frame == k; });
            schedule_locked(s, r, producer);
            return;
        }
        // A jump: what was made ahead is not wanted, and nothing is made
        // ahead until the reader takes the frame after this one.
        forget_locked(s, r);
        r.last = k;
        return;
    }
    if (int(s.readers.size()) >= READ_AHEAD_READERS) {
        auto oldest = std::min_element(s.readers.begin(), s.readers.end(),
                                       [](const reader& a, const reader& b) { return a.used < b.used; });
        forget_locked(s, *oldest);
        s.readers.erase(oldest);
    }
    reader r;
    r.caller = caller;
    r.prefix = std::move(parts.prefix);
    r.suffix = std::move(parts.suffix);
    r.krx = krx_path;
    r.last = k;
    r.used = now;
    r.id = s.next_id++;
    s.readers.push_back(std::move(r));
}

}  // namespace

void read_ahead_note(const char* path, const char* krx_path, uint64_t caller, image_buffer_producer producer) {
    // Nothing made ahead is needed: running out of memory here must not fail the read.
    try {
        note(path, krx_path, caller, producer);
    } catch (const std::bad_alloc&) {
    }
}

namespace {
std::atomic<bool> fuse_serving{false};
}

int read_ahead_thread_count() {
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1, READ_AHEAD_FRAMES);
}

void read_ahead_serving() { fuse_serving.store(true); }

uint64_t read_ahead_caller() {
    if (!fuse_serving.load(std::memory_order_relaxed)) return 0;
    const fuse_context* c = fuse_get_context();
    return c ? uint64_t(c->pid) : 0;
}

void read_ahead_wait_idle() {
    state& s = the();
    std::unique_lock<std::mutex> hold(s.lock);
    s.idle.wait(hold, [&] { return s.queue.empty() && s.running == 0; });
}

void read_ahead_stop() {
    state& s = the();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.stopping = true;
        drop_jobs_locked(s.queue, [](const job&) { return true; });
        threads.swap(s.threads);
    }
    s.work.notify_all();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> hold(s.lock);
    // The cache may be freed next: nothing of it is released from here on.
    s.readers.clear();
    s.stopping = false;
    s.idle.notify_all();
}

uint64_t read_ahead_queued() {
    state& s = the();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.queued;
}
