// Memory for the large buffers of frame productions (payloads, decoded
// images, published samples). Blocks of a megabyte and more are mapped in
// 2 MiB huge pages where the system allows, and a block given back is kept
// for the next production instead of being returned to the system, which
// would make the next frame fault every page of it in again. What is kept is
// bounded (FRAME_MEMORY_IDLE_BYTES, FRAME_MEMORY_IDLE_BLOCKS); beyond that the
// oldest kept blocks are unmapped. Smaller blocks are plain malloc blocks.
#pragma once
#include <cstdint>
#include <memory>

constexpr uint64_t FRAME_MEMORY_MIN_MAPPED = uint64_t(1) << 20;
constexpr uint64_t FRAME_MEMORY_IDLE_BYTES = uint64_t(256) << 20;
constexpr int FRAME_MEMORY_IDLE_BLOCKS = 32;

// A block of at least `size` bytes whose contents are undefined; null when
// there is no memory. Thread-safe.
void* frame_memory_take(uint64_t size);
// Ends the use of a block from frame_memory_take, or of any malloc block
// (which is freed). Null is ignored. Thread-safe.
void frame_memory_give(void* block);

// Bytes kept for reuse, and the blocks kept (diagnostics and tests).
uint64_t frame_memory_idle_bytes();
int frame_memory_idle_blocks();
// Unmaps every kept block (tests).
void frame_memory_trim();

struct frame_memory_deleter {
    void operator()(void* p) const { frame_memory_give(p); }
};
template <typename T> using frame_memory_ptr = std::unique_ptr<T, frame_memory_deleter>;

// A block of `size` bytes taken for T.
template <typename T> frame_memory_ptr<T> frame_memory_block(uint64_t size) {
    return frame_memory_ptr<T>(static_cast<T*>(frame_memory_take(size)));
}
