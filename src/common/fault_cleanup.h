// What a file-system operation holds while it runs (locks, pins, open chunk
// sets, heap blocks), recorded per thread so that the operation guard can let
// go of it after a processor fault has cut the operation short.
//
// A holder pushes an action when it takes something and pops the same action
// when it lets go in the ordinary way. After a fault the guard runs every
// action pushed since the operation began, newest first. Records live in a
// fixed per-thread array, never on the stack of the interrupted frames, which
// the recovery code overwrites.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <mutex>

typedef void (*fault_cleanup_fn)(void* object, uint64_t value);

// Records an action; false when the thread's record is full (the holding then
// goes unrecorded, and a fault would leave it behind).
bool fault_cleanup_push(fault_cleanup_fn fn, void* object, uint64_t value = 0);
// Removes the newest record of exactly this action (holdings are not always
// let go in the order they were taken).
void fault_cleanup_pop(fault_cleanup_fn fn, void* object, uint64_t value = 0);
// Number of records of the calling thread.
size_t fault_cleanup_depth();
// Runs and removes the records above depth, newest first.
void fault_cleanup_unwind(size_t depth);
// Drops the records above depth without running them: what an operation that
// returned normally still had recorded was leaked, not held.
void fault_cleanup_forget(size_t depth);

// A std::mutex held for a scope, recorded while held.
class fault_guarded_lock {
public:
    explicit fault_guarded_lock(std::mutex& m);
    ~fault_guarded_lock();
    fault_guarded_lock(const fault_guarded_lock&) = delete;
    fault_guarded_lock& operator=(const fault_guarded_lock&) = delete;

private:
    std::mutex& m_;
};

// Records a stream the caller has just opened (closed after a fault), and
// forgets it before closing it.
void fault_cleanup_push_fclose(FILE* f);
void fault_cleanup_pop_fclose(FILE* f);

// A stream owned for a scope: closed at its end, and after a fault.
class fault_guarded_stream {
public:
    explicit fault_guarded_stream(FILE* f) : f_(f) { fault_cleanup_push_fclose(f_); }
    ~fault_guarded_stream() {
        if (!f_) return;
        fault_cleanup_pop_fclose(f_);
        std::fclose(f_);
    }
    fault_guarded_stream(const fault_guarded_stream&) = delete;
    fault_guarded_stream& operator=(const fault_guarded_stream&) = delete;
    FILE* get() const { return f_; }

private:
    FILE* f_;
};

// The action that frees a malloc'd block after a fault (see malloc_ptr.h).
void fault_cleanup_free(void* block, uint64_t);
