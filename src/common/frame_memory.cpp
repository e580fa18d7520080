#include "common/frame_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

// Under AddressSanitizer every block is a malloc block, so that reads and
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

struct mapped_block {
    void* at;
    uint64_t size;
};

struct pool {
    std::mutex lock;
    std::unordered_map<void*, uint64_t> mapped;  // every mapped block, kept or in use
    std::deque<mapped_block> idle;               // kept blocks, oldest first
    uint64_t idle_bytes = 0;
};

pool& the() {
    static pool p;
    return p;
}

// A mapping of `size` bytes (a multiple of HUGE_PAGE) that starts on a huge
// page boundary, so that the kernel can back it with huge pages.
void* map_aligned(uint64_t size) {
    const uint64_t span = size + HUGE_PAGE;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = start + span, used_end = aligned + size;
    if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
    void* at = reinterpret_cast<void*>(aligned);
    madvise(at, size, MADV_HUGEPAGE);  // a hint: without it the block still works
    return at;
}

void unmap_oldest_locked(pool& p) {
    mapped_block b = p.idle.front();
    p.idle.pop_front();
    p.idle_bytes -= b.size;
    p.mapped.erase(b.at);
    munmap(b.at, b.size);
}

}  // namespace

void* frame_memory_take(uint64_t size) {
    if (size < FRAME_MEMORY_MIN_MAPPED || !MAPPED) return size > SIZE_MAX ? nullptr : std::malloc(size ? size_t(size) : 1);
    if (size > UINT64_MAX - HUGE_PAGE) return nullptr;
    const uint64_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    pool& p = the();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        // The smallest kept block that fits and wastes at most a quarter.
        auto best = p.idle.end();
        for (auto it = p.idle.begin(); it != p.idle.end(); ++it)
            if (it->size >= rounded && it->size <= rounded + rounded / 4 && (best == p.idle.end() || it->size < best->size))
                best = it;
        if (best != p.idle.end()) {
            void* at = best->at;
            p.idle_bytes -= best->size;
            p.idle.erase(best);
            return at;
        }
        // Room for a new mapping: what is kept and too small goes first.
        while (!p.idle.empty() && p.idle_bytes + rounded > FRAME_MEMORY_IDLE_BYTES) unmap_oldest_locked(p);
    }
    void* at = map_aligned(rounded);
    if (!at) return nullptr;
    std::lock_guard<std::mutex> hold(p.lock);
    p.mapped.emplace(at, rounded);
    return at;
}

void frame_memory_give(void* block) {
    if (!block) return;
    pool& p = the();
    std::lock_guard<std::mutex> hold(p.lock);
    auto it = p.mapped.find(block);
    if (it == p.mapped.end()) {
        std::free(block);
        return;
    }
    p.idle.push_back({block, it->second});
    p.idle_bytes += it->second;
    while (p.idle_bytes > FRAME_MEMORY_IDLE_BYTES || int(p.idle.size()) > FRAME_MEMORY_IDLE_BLOCKS)
        unmap_oldest_locked(p);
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
    std::lock_guard<std::mutex> hold(p.lock);
    while (!p.idle.empty()) unmap_oldest_locked(p);
}
