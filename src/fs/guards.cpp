#include "fs/guards.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "common/fault_cleanup.h"
#include "fs/fs_operations.h"

namespace {

#ifdef CORVEX_SANITIZER_BUILD
// The sanitizers install their own fault handlers, and a caught fault would
// hide exactly the bug they are there to report.
constexpr bool CATCH_FAULTS = false;
#else
constexpr bool CATCH_FAULTS = true;
#endif

// The Windows exception codes that the report prints.
constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr uint32_t EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr uint32_t EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr uint32_t EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr uint32_t EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr uint32_t EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr uint32_t EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr uint32_t EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr uint32_t EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr uint32_t EXCEPTION_STACK_OVERFLOW = 0xC00000FD;

constexpr int CAUGHT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Room for the handler even when the fault is a stack overflow.
constexpr size_t ALT_STACK_SIZE = 64 * 1024;

struct guard_ctx {
    sigjmp_buf env;
    volatile sig_atomic_t armed;
    caught_fault fault;
    uintptr_t stack_low;  // lowest address of the thread's stack, 0 when unknown
};

// What the signal handler reads: a plain pointer, no lazy initialisation.
thread_local guard_ctx* t_guard = nullptr;

// Per-thread set-up done by the first guard on the thread: the context and
// its alternate signal stack, given back when the thread ends (the FUSE layer
// starts and ends worker threads as the load changes).
struct thread_state {
    guard_ctx ctx{};
    void* alt_stack = nullptr;
    bool ready = false;

    ~thread_state() {
        t_guard = nullptr;
        if (!alt_stack) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(alt_stack);
    }
};
thread_local thread_state t_state;

uintptr_t instruction_address(const siginfo_t* info, const void* ucv) {
    const auto* uc = static_cast<const ucontext_t*>(ucv);
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.pc);
#else
    (void)uc;
    return uintptr_t(info->si_addr);
#endif
}

bool is_stack_overflow(const guard_ctx* g, int signo, const siginfo_t* info) {
    if (signo != SIGSEGV || g->stack_low == 0) return false;
    uintptr_t a = uintptr_t(info->si_addr);
    // The guard area below the stack, or the stack's last page.
    return a + (1u << 20) >= g->stack_low && a < g->stack_low + 4096;
}

void on_fault(int signo, siginfo_t* info, void* ucv) {
    guard_ctx* g = t_guard;
    if (!g || !g->armed) {
        // Not inside a guard (main thread, web thread): die as without us.
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    g->armed = 0;
    g->fault.code = fault_code_of_signal(signo, info->si_code, is_stack_overflow(g, signo, info));
    g->fault.address = instruction_address(info, ucv);
    siglongjmp(g->env, 1);
}

void install_handlers() {
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : CAUGHT_SIGNALS) sigaction(s, &sa, nullptr);
}

uintptr_t thread_stack_low() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    size_t size = 0;
    uintptr_t low = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = uintptr_t(addr);
    pthread_attr_destroy(&attr);
    return low;
}

// The calling thread's context, set up on first use; null when no alternate
// stack could be had (the guard then only calls through).
guard_ctx* thread_guard() {
    static std::once_flag handlers_installed;
    std::call_once(handlers_installed, install_handlers);
    thread_state& st = t_state;
    if (st.ready) return &st.ctx;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        // Somebody else gave this thread a stack already: keep it.
    } else {
        void* mem = std::malloc(ALT_STACK_SIZE);
        if (!mem) return nullptr;
        stack_t ss{};
        ss.ss_sp = mem;
        ss.ss_size = ALT_STACK_SIZE;
        if (sigaltstack(&ss, nullptr) != 0) {
            std::free(mem);
            return nullptr;
        }
        st.alt_stack = mem;
    }
    st.ctx.stack_low = thread_stack_low();
    st.ready = true;
    return &st.ctx;
}

// Runs op; after a fault inside it, lets go of what it held, reports, -ENOENT.
// After a C++ exception, what the holders still have recorded (their own
// destructors have run) is let go the same way before the answer.
template <typename Op>
int run_guard(const char* name, int line, Op&& op) {
    const volatile size_t depth = fault_cleanup_depth();
    auto answered = [&]() noexcept -> int {
        try {
            return op();
        } catch (...) {
            fault_cleanup_unwind(depth);
            return corvex_exception_answer(name, line);
        }
    };
    if (!CATCH_FAULTS) return answered();
    guard_ctx* volatile g = thread_guard();
    // Without a context, or inside another guard (which then catches): call through.
    if (!g || g->armed) return answered();
    t_guard = g;
    if (sigsetjmp(g->env, 1) == 0) {
        g->armed = 1;
        corvex_test_fault_point(name);
        int r = answered();
        g->armed = 0;
        fault_cleanup_forget(depth);
        return r;
    }
    fault_cleanup_unwind(depth);
    caught_fault f = g->fault;
    report_caught_exception(name, line, &f);
    return -ENOENT;
}

}  // namespace

uint32_t fault_code_of_signal(int signo, int si_code, bool stack_overflow) {
    switch (signo) {
    case SIGSEGV:
        return stack_overflow ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        // A misaligned access, or a page that could not be brought in (a
        // mapped file cut short).
        return si_code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
        switch (si_code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTSUB: return EXCEPTION_FLT_DENORMAL_OPERAND;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
        }
    case SIGILL:
        return (si_code == ILL_PRVOPC || si_code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                                : EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
        return EXCEPTION_ACCESS_VIOLATION;
    }
}

int report_caught_exception(const char* guard, int line, const caught_fault* fault) {
    std::fprintf(stderr, "%s(%d): caught exception 0x%08X at address 0x%08X\n", guard, line, fault->code,
                 unsigned(fault->address & 0xFFFFFFFFu));
    return 1;
}

int corvex_exception_answer(const char* where, int line) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        std::fprintf(stderr, "%s(%d): caught C++ exception: %s\n", where, line, e.what());
        return -ENOMEM;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s(%d): caught C++ exception: %s\n", where, line, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s(%d): caught C++ exception: unknown\n", where, line);
    }
    return -EIO;
}

bool corvex_guards_catch_faults() { return CATCH_FAULTS; }

int corvex_run_guarded(const char* guard, int line, int (*fn)(void*), void* arg) {
    return run_guard(guard, line, [&] { return fn(arg); });
}

namespace {

std::atomic<const char*> armed_fault_site{nullptr};

}  // namespace

void corvex_test_fault_arm(const char* site) { armed_fault_site.store(site); }

void corvex_test_fault_point(const char* site) {
    if (!CATCH_FAULTS) return;  // nothing would catch it
    static std::once_flag from_environment;
    std::call_once(from_environment, [] {
        if (const char* s = std::getenv("CORVEX_TEST_FAULT")) armed_fault_site.store(s);
    });
    const char* armed = armed_fault_site.load(std::memory_order_relaxed);
    if (!armed || std::strcmp(armed, site) != 0) return;
    if (!armed_fault_site.compare_exchange_strong(armed, nullptr)) return;  // another thread took it
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    *static_cast<volatile char*>(page) = 1;
}

int corvex_wrap_getattr(const char* path, struct stat* st) {
    return run_guard("corvex_wrap_getattr", 1497, [&] { return corvex_getattr(path, st); });
}

int corvex_wrap_open(const char* path, struct fuse_file_info* fi) {
    return run_guard("corvex_wrap_open", 1502, [&] { return corvex_open(path, fi); });
}

int corvex_wrap_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                        struct fuse_file_info* fi) {
    return run_guard("corvex_wrap_readdir", 1507, [&] { return corvex_readdir(path, buf, filler, offset, fi); });
}

int corvex_wrap_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return run_guard("corvex_wrap_read", 1512, [&] { return corvex_read(path, buf, size, offset, fi); });
}

int corvex_wrap_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return run_guard("corvex_wrap_create", 1517, [&] { return corvex_create(path, mode, fi); });
}

int corvex_wrap_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    return run_guard("corvex_wrap_fsync", 1522, [&] { return corvex_fsync(path, datasync, fi); });
}

int corvex_wrap_mkdir(const char* path, mode_t mode) {
    return run_guard("corvex_wrap_mkdir", 1527, [&] { return corvex_mkdir(path, mode); });
}

int corvex_wrap_release(const char* path, struct fuse_file_info* fi) {
    return run_guard("corvex_wrap_release", 1532, [&] { return corvex_release(path, fi); });
}

int corvex_wrap_rename(const char* from, const char* to) {
    return run_guard("corvex_wrap_rename", 1537, [&] { return corvex_rename(from, to); });
}

int corvex_wrap_rmdir(const char* path) {
    return run_guard("corvex_wrap_rmdir", 1542, [&] { return corvex_rmdir(path); });
}

int corvex_wrap_truncate(const char* path, off_t size) {
    return run_guard("corvex_wrap_truncate", 1547, [&] { return corvex_truncate(path, size); });
}

int corvex_wrap_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return run_guard("corvex_wrap_write", 1552, [&] { return corvex_write(path, buf, size, offset, fi); });
}
