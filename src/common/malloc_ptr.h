// Ownership of blocks that come from malloc (the C-style interfaces hand those
// out): one owner for them all. A block is freed when its owner goes, and, as
// long as it is owned, it is recorded for the operation guard, which frees it
// when a processor fault cuts the operation short (see fault_cleanup.h).
#pragma once
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "common/fault_cleanup.h"
#include "common/frame_memory.h"

template <typename T>
class malloc_ptr {
public:
    malloc_ptr() = default;
    malloc_ptr(std::nullptr_t) {}
    explicit malloc_ptr(T* p) { reset(p); }
    ~malloc_ptr() { reset(); }
    malloc_ptr(malloc_ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    malloc_ptr& operator=(malloc_ptr&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;  // the record names the block, not its owner: it stays as it is
            o.p_ = nullptr;
        }
        return *this;
    }
    malloc_ptr(const malloc_ptr&) = delete;
    malloc_ptr& operator=(const malloc_ptr&) = delete;

    T* get() const { return p_; }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Hands the block over: the new owner frees it.
    T* release() {
        T* p = p_;
        if (p_) fault_cleanup_pop(fault_cleanup_free, block());
        p_ = nullptr;
        return p;
    }
    void reset(T* p = nullptr) {
        if (p_) {
            fault_cleanup_pop(fault_cleanup_free, block());
            // Large blocks are kept for the next frame (see frame_memory.h).
            frame_memory_give(block());
        }
        p_ = p;
        if (p_) fault_cleanup_push(fault_cleanup_free, block());
    }

private:
    void* block() const { return const_cast<void*>(static_cast<const void*>(p_)); }
    T* p_ = nullptr;
};

// The same owner for a block of no particular type: a text, a working block.
class fault_guarded_block : public malloc_ptr<char> {
public:
    fault_guarded_block() = default;
    explicit fault_guarded_block(void* p) : malloc_ptr<char>(static_cast<char*>(p)) {}
    void reset(void* p = nullptr) { malloc_ptr<char>::reset(static_cast<char*>(p)); }
    void* get() const { return malloc_ptr<char>::get(); }
    char* text() const { return malloc_ptr<char>::get(); }
};
