// The operation guards: every entry of the operations table runs its operation
// inside one. A processor fault inside the operation (an invalid access, an
// integer division by zero, an illegal instruction...) is reported on standard
// error and the operation answers -ENOENT; what it held is let go (see
// fault_cleanup.h) and the file system goes on serving other requests.
//
// A C++ exception that leaves an operation is caught too: the operation
// answers -ENOMEM for std::bad_alloc and -EIO for any other, with one report
// line on standard error; none crosses into the FUSE layer.
//
// Faults are caught with signal handlers on a per-thread alternate stack that
// jump back to the guard. Sanitizer builds leave the signals to the sanitizer:
// there the guards only call through.
#pragma once
#include <fuse.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <utility>

int corvex_wrap_getattr(const char* path, struct stat* st);
int corvex_wrap_open(const char* path, struct fuse_file_info* fi);
int corvex_wrap_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                        struct fuse_file_info* fi);
int corvex_wrap_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int corvex_wrap_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int corvex_wrap_fsync(const char* path, int datasync, struct fuse_file_info* fi);
int corvex_wrap_mkdir(const char* path, mode_t mode);
int corvex_wrap_release(const char* path, struct fuse_file_info* fi);
int corvex_wrap_rename(const char* from, const char* to);
int corvex_wrap_rmdir(const char* path);
int corvex_wrap_truncate(const char* path, off_t size);
int corvex_wrap_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi);

// A caught fault as the Windows build reports it: the exception code
// (0xC0000005 for an invalid access...) and the faulting instruction's address.
struct caught_fault {
    uint32_t code;
    uint64_t address;
};

// Prints "<guard>(<line>): caught exception 0x<code> at address 0x<address>"
// on standard error (the address's low 32 bits); returns 1: the guard handles
// the fault. Called by the guard after it has regained control, never inside
// the signal handler.
int report_caught_exception(const char* guard, int line, const caught_fault* fault);

// Called inside a catch block: prints "<where>(<line>): caught C++ exception:
// <what>" on standard error and gives the answer for the exception being
// handled, -ENOMEM for std::bad_alloc, -EIO for any other.
int corvex_exception_answer(const char* where, int line) noexcept;

// Runs op; a C++ exception leaving it becomes corvex_exception_answer's result.
// For callbacks of other libraries (the HTTP handler) as well as the guards.
template <typename Op> int corvex_catching(const char* where, int line, Op&& op) noexcept {
    try {
        return std::forward<Op>(op)();
    } catch (...) {
        return corvex_exception_answer(where, line);
    }
}

// Exception code of a signal as the Windows build would see the same fault.
uint32_t fault_code_of_signal(int signo, int si_code, bool stack_overflow);

// True when the guards catch faults (false in sanitizer builds).
bool corvex_guards_catch_faults();

// Runs fn inside a guard of the given name and line: for tests of the guard
// itself. Same behaviour as the twelve guards.
int corvex_run_guarded(const char* guard, int line, int (*fn)(void*), void* arg);

// Test hooks: a fault point touches an unmapped page when it is armed for its
// site, once. Sites: every guard's name (before its operation runs),
// "process_frame" (with the entry's lock and pin, the clip's chunk set and the
// image buffers held) and "produce_gif_preview" (with the entry's lock, pin and
// buffer held). The environment variable CORVEX_TEST_FAULT arms a site for the
// whole program at its first fault point. In sanitizer builds, where no guard
// catches, fault points do nothing.
void corvex_test_fault_arm(const char* site);
void corvex_test_fault_point(const char* site);
