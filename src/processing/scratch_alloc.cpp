/*
 * Gives corrections their working buffers from frame memory, once size_ok has passed the request
 * through two process-wide test switches and an overflow check.
 */
#include "processing/scratch_alloc.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/frame_memory.h"

namespace {

std::atomic<bool> fail_allocations{false};
std::atomic<long> successes_left{-1};  // -1: no count

bool size_ok(size_t count, size_t size) {
    if (fail_allocations.load(std::memory_order_relaxed)) return false;
    // A failed exchange reloads left, so concurrent callers each use up one success; an
    // overflowing request uses one too.
    for (long left = successes_left.load(); left >= 0;) {
        if (left == 0) return false;
        if (successes_left.compare_exchange_weak(left, left - 1)) break;
    }
    // Dividing avoids forming a product that could wrap to a small size.
    return size == 0 || count <= SIZE_MAX / size;
}

}  // namespace

// Frame memory: the block of the last frame's correction serves the next one.
void* scratch_calloc(size_t count, size_t size) {
    if (!size_ok(count, size)) return nullptr;
    const size_t bytes = count * size;
    void* p = frame_memory_take(bytes);
    if (p) std::memset(p, 0, bytes);
    return p;
}

void* scratch_malloc(size_t count, size_t size) {
    if (!size_ok(count, size)) return nullptr;
    return frame_memory_take(count * size);
}

void scratch_fail_allocations(bool fail) {
    fail_allocations.store(fail, std::memory_order_relaxed);
    if (!fail) successes_left.store(-1);
}

// A negative count would mean no limit, so it becomes 0 and the next allocation fails.
void scratch_fail_allocations_after(long successes) { successes_left.store(successes < 0 ? 0 : successes); }
