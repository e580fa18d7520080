#include "common/fault_cleanup.h"

#include <atomic>
#include <cstdlib>

namespace {

struct cleanup_record {
    fault_cleanup_fn fn;
    void* object;
    uint64_t value;
};

// Deep enough for every lock, pin and chunk set one request can hold at once.
constexpr size_t CLEANUP_CAPACITY = 64;

// Trivial types only: no thread-exit work, and no lazy initialisation in the
// middle of a fault recovery.
thread_local cleanup_record records[CLEANUP_CAPACITY];
thread_local size_t depth = 0;

void unlock_mutex(void* m, uint64_t) { static_cast<std::mutex*>(m)->unlock(); }
void close_stream(void* f, uint64_t) { std::fclose(static_cast<FILE*>(f)); }

}  // namespace

bool fault_cleanup_push(fault_cleanup_fn fn, void* object, uint64_t value) {
    if (depth >= CLEANUP_CAPACITY) return false;
    records[depth] = {fn, object, value};
    // The record is complete before the signal handler can see it counted.
    std::atomic_signal_fence(std::memory_order_release);
    depth++;
    return true;
}

void fault_cleanup_pop(fault_cleanup_fn fn, void* object, uint64_t value) {
    for (size_t i = depth; i-- > 0;) {
        const cleanup_record& r = records[i];
        if (r.fn != fn || r.object != object || r.value != value) continue;
        for (size_t j = i + 1; j < depth; j++) records[j - 1] = records[j];
        depth--;
        records[depth] = {};  // a stale copy would hide a later leak of the object from LeakSanitizer
        return;
    }
}

size_t fault_cleanup_depth() { return depth; }

void fault_cleanup_unwind(size_t to) {
    while (depth > to) {
        cleanup_record r = records[--depth];
        records[depth] = {};
        r.fn(r.object, r.value);
    }
}

void fault_cleanup_forget(size_t to) {
    while (depth > to) records[--depth] = {};
}

void fault_cleanup_push_fclose(FILE* f) {
    if (f) fault_cleanup_push(close_stream, f);
}
void fault_cleanup_pop_fclose(FILE* f) {
    if (f) fault_cleanup_pop(close_stream, f);
}

fault_guarded_lock::fault_guarded_lock(std::mutex& m) : m_(m) {
    m_.lock();
    fault_cleanup_push(unlock_mutex, &m_);
}

fault_guarded_lock::~fault_guarded_lock() {
    fault_cleanup_pop(unlock_mutex, &m_);
    m_.unlock();
}

void fault_cleanup_free(void* block, uint64_t) { std::free(block); }
