#include "common/frame_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

// Under AddressSanitizer no block is kept or rounded up, so that reads and
// writes past a block's end are still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MAPPED = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool MAPPED = false;
#else
constexpr bool MAPPED = true;
#endif
#else
constexpr bool MAPPED = true;
#endif

constexpr uint64_t HUGE_PAGE = uint64_t(2) << 20;

struct kept_block {
    void* at;
    size_t size;  // usable bytes
};

struct pool {
    std::mutex lock;
    std::deque<kept_block> idle;  // oldest first
    uint64_t idle_bytes = 0;
};

pool& the() {
    static pool p;
    return p;
}

// A block that starts on a huge-page boundary, so that the kernel can back
// it with huge pages; still an ordinary malloc block.
void* allocate_aligned(uint64_t size) {
    if (size < HUGE_PAGE) return std::malloc(size_t(size));  // rounding up would waste more than it saves
    const uint64_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (rounded > SIZE_MAX) return nullptr;
    void* at = nullptr;
    if (posix_memalign(&at, size_t(HUGE_PAGE), size_t(rounded)) != 0) return nullptr;
    madvise(at, size_t(rounded), MADV_HUGEPAGE);  // a hint: without it the block still works
    return at;
}

}  // namespace

void* frame_memory_take(uint64_t size) {
    if (size < FRAME_MEMORY_MIN_MAPPED || !MAPPED) return size > SIZE_MAX ? nullptr : std::malloc(size ? size_t(size) : 1);
    if (size > UINT64_MAX / 2) return nullptr;
    pool& p = the();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        // The smallest kept block that fits and wastes at most a quarter. An
        // aligned block's usable size also holds up to a huge page of slack
        // that depends on where the system placed it, so that is allowed too;
        // a smaller block's holds at most a page.
        const uint64_t most = size + size / 4 + (size >= HUGE_PAGE ? HUGE_PAGE : 4096);
        auto best = p.idle.end();
        for (auto it = p.idle.begin(); it != p.idle.end(); ++it)
            if (it->size >= size && it->size <= most && (best == p.idle.end() || it->size < best->size))
                best = it;
        if (best != p.idle.end()) {
            void* at = best->at;
            p.idle_bytes -= best->size;
            p.idle.erase(best);
            return at;
        }
    }
    return allocate_aligned(size);
}

void frame_memory_give(void* block) {
    if (!block) return;
    const size_t size = malloc_usable_size(block);
    if (size < FRAME_MEMORY_MIN_MAPPED || !MAPPED) {
        std::free(block);
        return;
    }
    std::deque<kept_block> dropped;
    pool& p = the();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.idle.push_back({block, size});
        p.idle_bytes += size;
        while (p.idle_bytes > FRAME_MEMORY_IDLE_BYTES || int(p.idle.size()) > FRAME_MEMORY_IDLE_BLOCKS) {
            dropped.push_back(p.idle.front());
            p.idle_bytes -= p.idle.front().size;
            p.idle.pop_front();
        }
    }
    for (const kept_block& b : dropped) std::free(b.at);
}

uint64_t frame_memory_idle_bytes() {
    pool& p = the();
    std::lock_guard<std::mutex> hold(p.lock);
    return p.idle_bytes;
}

int frame_memory_idle_blocks() {
    pool& p = the();
    std::lock_guard<std::mutex> hold(p.lock);
    return int(p.idle.size());
}

void frame_memory_trim() {
    pool& p = the();
    std::deque<kept_block> dropped;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        dropped.swap(p.idle);
        p.idle_bytes = 0;
    }
    for (const kept_block& b : dropped) std::free(b.at);
}
