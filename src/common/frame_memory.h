// Memory for the large buffers of frame productions (payloads, decoded
// images, published samples, the corrections' working copies). Every block
// is a malloc block, so free() may end any of them. One of FRAME_MEMORY_MIN_MAPPED
// bytes or more given back with frame_memory_give is kept for the next
// production instead of being returned to the system, which would make the
// next frame fault every page of it in again (a 1080p frame's quarter planes
// are just under a megabyte); those of 2 MiB and more also start on a 2 MiB
// boundary and ask for huge pages. What is kept is bounded (FRAME_MEMORY_IDLE_BYTES,
// FRAME_MEMORY_IDLE_BLOCKS); beyond that the oldest kept blocks are freed.
#pragma once
#include <cstdint>

constexpr uint64_t FRAME_MEMORY_MIN_MAPPED = uint64_t(256) << 10;
constexpr uint64_t FRAME_MEMORY_IDLE_BYTES = uint64_t(256) << 20;
constexpr int FRAME_MEMORY_IDLE_BLOCKS = 32;

// A block of at least `size` bytes whose contents are undefined; null when
// there is no memory. Thread-safe.
void* frame_memory_take(uint64_t size);
// Ends the use of any malloc block: one of a megabyte or more is kept for
// frame_memory_take, any other freed. Null is ignored. Thread-safe.
void frame_memory_give(void* block);

// Bytes kept for reuse, and the blocks kept (diagnostics and tests).
uint64_t frame_memory_idle_bytes();
int frame_memory_idle_blocks();
// Frees every kept block (tests).
void frame_memory_trim();
