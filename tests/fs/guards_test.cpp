// The operation guards: results pass through unchanged, and a processor fault
// inside an operation is reported, answered with -ENOENT and leaves nothing
// held behind, so that the same file can be read again.
#include "fs/guards.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "container/clip_index.h"
#include "common/fault_cleanup.h"
#include "common/malloc_ptr.h"
#include "fs/fs_operations.h"
#include "fs/image_cache.h"
#include "support/clip_writer.h"
#include "support/operations_helper.h"

using namespace corvex::test;

namespace {

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body,
// before anything there is armed or captured.
#define SKIP_WITHOUT_FAULT_CATCHING()                                                   \
    if (!corvex_guards_catch_faults()) GTEST_SKIP() << "faults are left to the sanitizer"

// SetUp runs before each test, so a test may write, truncate or create files inside A.KRX without
// disturbing the next one. Tests index frames[2] of the clip, so it must keep at least three
// frames.
class Guards : public operations_test {
protected:
    void SetUp() override {
        operations_test::SetUp();
        clip_ = make_simple_clip(src(), "A.KRX", 3, 16, 8, 14);
    }
    simple_clip clip_;
};

// A listing callback that drops the entry; in FUSE a return of 0 asks for the next one, so the
// listing runs to its end.
int collect(void*, const char*, const struct stat*, off_t) { return 0; }

// Calls one guard with arguments that make its operation succeed or fail harmlessly.
int call_guard(const std::string& guard) {
    struct stat st;
    fuse_file_info fi{};
    // All bits set reads as descriptor -1, which no open file has. A guard called here without an
    // open before it therefore cannot touch a descriptor that belongs to something else.
    fi.fh = uint64_t(-1);
    char buf[16] = {};
    if (guard == "corvex_wrap_getattr") return corvex_wrap_getattr("/A.KRX", &st);
    if (guard == "corvex_wrap_open") return corvex_wrap_open("/A.KRX/A.log", &fi);
    if (guard == "corvex_wrap_readdir") return corvex_wrap_readdir("/", nullptr, collect, 0, &fi);
    // The buffer holds 16 bytes and the table expects 15, so the read stops at the end of the
    // content and not at the end of the buffer.
    if (guard == "corvex_wrap_read") return corvex_wrap_read("/A.KRX/A.log", buf, sizeof buf, 0, &fi);
    if (guard == "corvex_wrap_create") return corvex_wrap_create("/A.KRX/x.dng", 0644, &fi);
    if (guard == "corvex_wrap_fsync") return corvex_wrap_fsync("/A.KRX/A.log", 0, &fi);
    if (guard == "corvex_wrap_mkdir") return corvex_wrap_mkdir("/none", 0755);
    if (guard == "corvex_wrap_release") return corvex_wrap_release("/A.KRX/A.log", &fi);
    if (guard == "corvex_wrap_rename") return corvex_wrap_rename("/none", "/other");
    if (guard == "corvex_wrap_rmdir") return corvex_wrap_rmdir("/none");
    if (guard == "corvex_wrap_truncate") return corvex_wrap_truncate("/A.KRX/A.log", 0);
    if (guard == "corvex_wrap_write") return corvex_wrap_write("/A.KRX/x.txt", buf, 1, 0, &fi);
    // Reached when GUARDS names a guard that has no branch above; the test then fails with that
    // name instead of passing on the 0 returned below.
    ADD_FAILURE() << guard;
    return 0;
}

struct GuardCase {
    const char* name;
    // The number the guard prints in parentheses after its name. The report is matched against it
    // exactly, so the table has to change together with the numbers in the guards.
    int line;
    int result;  // of the operation when nothing faults
};

// The order matters: both loops over this table run on one clip, and read comes before truncate,
// so the log still has its 15 bytes when it is read. The -ENOENT rows name things that do not
// exist, which lets the same call be repeated with the same answer.
const GuardCase GUARDS[] = {
    {"corvex_wrap_getattr", 1497, 0},        {"corvex_wrap_open", 1502, 0},
    {"corvex_wrap_readdir", 1507, 0},        {"corvex_wrap_read", 1512, 15},
    {"corvex_wrap_create", 1517, -ENOENT},   {"corvex_wrap_fsync", 1522, 0},
    {"corvex_wrap_mkdir", 1527, -ENOENT},    {"corvex_wrap_release", 1532, 0},
    {"corvex_wrap_rename", 1537, -ENOENT},   {"corvex_wrap_rmdir", 1542, -ENOENT},
    {"corvex_wrap_truncate", 1547, 0},       {"corvex_wrap_write", 1552, -ENOENT},
};

TEST_F(Guards, ResultsPassThroughUnchanged) {
    for (const GuardCase& g : GUARDS) EXPECT_EQ(call_guard(g.name), g.result) << g.name;
    // Errors other than -ENOENT, and byte counts of data files.
    fuse_file_info fi{};
    // Read and write access together, because the same handle is used for the write and then for
    // the read back.
    fi.flags = O_CREAT | O_RDWR;
    ASSERT_EQ(corvex_wrap_create("/A.KRX/f.txt", 0644, &fi), 0);
    EXPECT_EQ(corvex_wrap_write("/A.KRX/f.txt", "12345", 5, 0, &fi), 5);
    char buf[8];
    // Five bytes were written and the read starts at offset 2, so only "345" is left: 3 is
    // returned although the buffer has room for 8.
    EXPECT_EQ(corvex_wrap_read("/A.KRX/f.txt", buf, sizeof buf, 2, &fi), 3);
    EXPECT_EQ(corvex_wrap_release("/A.KRX/f.txt", &fi), 0);
    EXPECT_EQ(corvex_wrap_mkdir("/A.KRX/d", 0755), 0);
    // The same call as before, now failing because the directory exists; together with the two
    // -ENOTDIR answers below it shows that a guard does not flatten errors to -ENOENT.
    EXPECT_EQ(corvex_wrap_mkdir("/A.KRX/d", 0755), -EEXIST);
    EXPECT_EQ(corvex_wrap_rmdir("/A.KRX/f.txt"), -ENOTDIR);
    fuse_file_info dir{};
    dir.flags = O_RDONLY | O_DIRECTORY;
    EXPECT_EQ(corvex_wrap_open("/A.KRX/f.txt", &dir), -ENOTDIR);
}

// Builds the pattern for a whole report: for corvex_wrap_read, 1512 and C0000005 it accepts
// "corvex_wrap_read(1512): caught exception 0xC0000005 at address 0x", eight upper-case hex digits
// and a newline. The name goes in unescaped, so it must hold no regex metacharacters. The returned
// reference is to one object per thread, which the next call on that thread overwrites.
const std::regex& report_line(const std::string& guard, int line, const char* code) {
    static thread_local std::regex re;
    re = std::regex(guard + "\\(" + std::to_string(line) + "\\): caught exception 0x" + code +
                    " at address 0x[0-9A-F]{8}\n");
    return re;
}

TEST_F(Guards, EveryGuardReportsItsNameAndLineAndAnswersNotFound) {
    SKIP_WITHOUT_FAULT_CATCHING();
    for (const GuardCase& g : GUARDS) {
        // The hook is armed under the guard's own name, so the fault strikes inside the call made
        // just below. Arming happens before the capture starts, which keeps the captured text down
        // to what the call prints.
        corvex_test_fault_arm(g.name);
        testing::internal::CaptureStderr();
        int r = call_guard(g.name);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -ENOENT) << g.name;
        // regex_match must consume the whole text, so a second line or any other output on stderr
        // fails the test as well.
        EXPECT_TRUE(std::regex_match(err, report_line(g.name, g.line, "C0000005"))) << err;
        // Armed once: the next call runs normally.
        EXPECT_EQ(call_guard(g.name), g.result) << g.name;
    }
}

// Checks the mapping alone; no signal is raised. The overflow flag decides between two codes for
// the same signal: SIGSEGV with SEGV_MAPERR gives 0xC0000005 without it and 0xC00000FD with it.
TEST(FaultCodes, SignalsReadAsTheExceptionCodesOfTheSameFault) {
    struct Case { int signo, si_code; bool overflow; uint32_t code; };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, 0xC0000005}, {SIGSEGV, SEGV_ACCERR, false, 0xC0000005},
        {SIGSEGV, SEGV_MAPERR, true, 0xC00000FD},  {SIGBUS, BUS_ADRERR, false, 0xC0000006},
        {SIGBUS, BUS_ADRALN, false, 0x80000002},   {SIGFPE, FPE_INTDIV, false, 0xC0000094},
        {SIGFPE, FPE_INTOVF, false, 0xC0000095},   {SIGFPE, FPE_FLTDIV, false, 0xC000008E},
        {SIGFPE, FPE_FLTINV, false, 0xC0000090},   {SIGILL, ILL_ILLOPN, false, 0xC000001D},
        {SIGILL, ILL_PRVOPC, false, 0xC0000096},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fault_code_of_signal(c.signo, c.si_code, c.overflow), c.code) << c.signo << "/" << c.si_code;
}

TEST(FaultCodes, ReportIsTheOneLineWithTheAddressLowBits) {
    // A 64-bit address whose upper half is not zero: the report keeps the low 32 bits, so
    // 0x00007F12DEADBEEF is printed as 0xDEADBEEF. The tests below cut function addresses to 32
    // bits for the same reason.
    caught_fault f{0xC0000005, 0x00007F12DEADBEEFull};
    testing::internal::CaptureStderr();
    EXPECT_EQ(report_caught_exception("corvex_wrap_read", 1512, &f), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "corvex_wrap_read(1512): caught exception 0xC0000005 at address 0xDEADBEEF\n");
}

// Real faults of each kind, raised inside a guard.
volatile int zero = 0;
// The volatile store keeps the quotient in use, and the volatile divisor hides its value, so the
// compiler can neither drop the division nor work it out beforehand.
volatile int sink = 0;
// Tests point this at a page mapped without access before they run a function that stores through
// it. The pointed-to char is volatile, so the store is really made. The value is stale once a test
// has unmapped its page, so each user sets it again.
volatile char* unmapped_page = nullptr;

// Kept out of line so that the faulting store lies within this function's own code; the address
// check compares against the start of the function.
__attribute__((noinline)) int touch_unmapped(void*) {
    *unmapped_page = 1;
    return 0;
}
__attribute__((noinline)) int divide_by_zero(void*) {
    sink = 7 / zero;
    return 0;
}
__attribute__((noinline)) int illegal_instruction(void*) {
    __builtin_trap();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// Each level keeps a 256-byte volatile array and adds to the result after the inner call, so the
// recursion cannot be turned into a loop. On the 256 KiB stack used below that leaves room for
// fewer than 1024 levels.
__attribute__((noinline)) int recurse(void* depth) {
    volatile char frame[256];
    frame[0] = char(uintptr_t(depth));
    return recurse(static_cast<char*>(depth) + 1) + frame[0];
}
#pragma GCC diagnostic pop

// The report as a (code, address) pair; address 0 when the line does not parse.
std::pair<unsigned, unsigned> guarded_fault(int (*fn)(void*), int* result) {
    // The capture encloses just the guarded run, and it must be ended before a caller can start
    // another one, since googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    *result = corvex_run_guarded("test_guard", 7, fn, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    unsigned code = 0, address = 0;
    // The literal part has to agree with the name and number handed to corvex_run_guarded above.
    // On a mismatch sscanf stores nothing and both values stay 0, which no caller accepts as a
    // code.
    std::sscanf(err.c_str(), "test_guard(7): caught exception 0x%08X at address 0x%08X\n", &code, &address);
    return {code, address};
}

TEST(GuardFaults, EachKindOfFaultIsCaughtWithItsCodeAndTheFaultingInstruction) {
    SKIP_WITHOUT_FAULT_CATCHING();
    // PROT_NONE reserves the address but allows no access, so a store there faults for certain,
    // which an arbitrary bad pointer would not guarantee.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    unmapped_page = static_cast<volatile char*>(page);
    struct Case { const char* what; int (*fn)(void*); unsigned code; };
    const Case cases[] = {{"invalid access", touch_unmapped, 0xC0000005},
                          {"integer division by zero", divide_by_zero, 0xC0000094},
                          {"illegal instruction", illegal_instruction, 0xC000001D}};
    for (const Case& c : cases) {
        // On Linux a fault signal raised while that signal is still blocked kills the process, so
        // the second round also shows that recovery restored the signal mask.
        for (int round = 0; round < 2; round++) {  // a second fault on the same thread is caught too
            int r = 0;
            auto [code, address] = guarded_fault(c.fn, &r);
            EXPECT_EQ(r, -ENOENT) << c.what;
            EXPECT_EQ(code, c.code) << c.what;
            // The instruction's address, not the data address of the access.
            const unsigned fn = unsigned(reinterpret_cast<uintptr_t>(c.fn));
            // The function is assumed to fit in 256 bytes. Had the report carried the data
            // address, it would point into the mapped page and not into this range.
            EXPECT_GE(address, fn) << c.what;
            EXPECT_LT(address, fn + 256) << c.what;
        }
    }
    munmap(page, 4096);
}

// Runs on the small stack and hands its findings back through out, which belongs to the test and
// stays alive because the test joins this thread before reading it.
void* overflow_thread(void* out) {
    int r = 0;
    auto [code, address] = guarded_fault(recurse, &r);
    (void)address;
    static_cast<std::pair<int, unsigned>*>(out)->first = r;
    static_cast<std::pair<int, unsigned>*>(out)->second = code;
    return nullptr;
}

TEST(GuardFaults, StackOverflowIsCaughtOnTheAlternateStack) {
    SKIP_WITHOUT_FAULT_CATCHING();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A small stack makes the overflow come quickly and spares the main thread's. The guard area
    // of 64 KiB is far larger than one frame of recurse, so the recursion cannot step over it into
    // other memory.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setguardsize(&attr, 64 * 1024);
    std::pair<int, unsigned> out{0, 0};
    pthread_t t;
    // An alternate signal stack is set per thread, and this thread is new, so the guarded call
    // itself has to provide one; the exhausted stack has no room left for a handler.
    ASSERT_EQ(pthread_create(&t, &attr, overflow_thread, &out), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(out.first, -ENOENT);
    EXPECT_EQ(out.second, 0xC00000FDu);
}

TEST(GuardFaultsDeathTest, FaultOutsideAnyGuardStillEndsTheProgram) {
    SKIP_WITHOUT_FAULT_CATCHING();
    // In this style googletest starts the test program afresh for the child, so threads and state
    // left by other tests do not reach it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first guarded call does nothing but get the handlers installed. The store after it
    // happens outside a guard, and the child must then die of SIGSEGV itself; a normal exit or a
    // swallowed fault fails the test.
    EXPECT_EXIT(
        {
            corvex_run_guarded("test_guard", 7, [](void*) { return 0; }, nullptr);  // handlers in place
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile char*>(page) = 1;
        },
        testing::KilledBySignal(SIGSEGV), "");
}

// Does nothing when run, because the test is about the record's depth and not about the effect of
// a cleanup.
void leak_a_record(void*, uint64_t) {}

// What an operation still has recorded when it returns normally was leaked,
// not held: the guard drops it so that the thread's record never fills up.
TEST(GuardRecords, NormalReturnLeavesTheThreadsRecordAsItWas) {
    SKIP_WITHOUT_FAULT_CATCHING();
    // The depth is compared with its starting value and not with 0, so records already on this
    // thread do not matter.
    const size_t depth = fault_cleanup_depth();
    // Each round pushes one record and never pops it. If the guard kept them, the depth would have
    // grown by 200 at the end.
    for (int i = 0; i < 200; i++) {
        int r = corvex_run_guarded("test_guard", 7, [](void*) {
            fault_cleanup_push(leak_a_record, nullptr);
            return 5;
        }, nullptr);
        ASSERT_EQ(r, 5);
    }
    EXPECT_EQ(fault_cleanup_depth(), depth);
}

// What a guarded operation held when the fault struck.
std::mutex test_lock;
// Borrowed from the fixture's clip path, so it is valid only while that test runs. Both tests that
// hold everything set it before the guarded call, since the function signature leaves no room to
// pass it.
const char* held_clip = nullptr;

// Leaves the image empty: the tests need the entry's pin and lock, not its content.
void produce_nothing(image_buffer*) {}

// A lock and a block owned by scopes, a pin and a chunk set only recorded; cut
// ends the operation while all of them are held.
template <typename Cut> int holding_everything(Cut cut) {
    fault_guarded_lock hold(test_lock);
    // The returned entry is dropped on purpose. Nothing in this function unpins it, so only the
    // guard's cleanup can bring its pin count back down.
    image_buffer_get("/held/name.dng", produce_nothing);
    uint32_t count = 0;
    // The result is discarded as well, so the descriptors opened for the chunks stay open until
    // the guard closes them.
    load_chunks(held_clip, &count);
    fault_guarded_block block(std::malloc(64));
    cut();
    return 0;
}

int fault_while_holding_everything(void*) {
    return holding_everything([] { *unmapped_page = 1; });
}

// Call this on the thread that ran the guarded operation, because the cleanup depth is kept per
// thread. Both arguments are values taken before that operation started.
void expect_nothing_left_held(int descriptors, size_t depth) {
    EXPECT_TRUE(test_lock.try_lock());
    test_lock.unlock();
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(fault_cleanup_depth(), depth);
    image_buffer* e = image_buffer_get("/held/name.dng", nullptr);
    // The get above adds a pin of its own, so a pin left behind by the operation would make this
    // 2.
    EXPECT_EQ(e->pins.load(), 1u);  // only this one
    EXPECT_TRUE(e->lock.try_lock());
    e->lock.unlock();
    // Gives back the pin taken here; the entry has the same name in both tests, and a pin kept now
    // would spoil the count in the later one.
    image_buffer_unpin(e);
}

TEST_F(Guards, RecoveryLetsGoOfLocksPinsAndOpenChunkSets) {
    SKIP_WITHOUT_FAULT_CATCHING();
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    unmapped_page = static_cast<volatile char*>(page);
    held_clip = clip_.path.c_str();
    // Both baselines are taken before the guarded run, so anything it opens or records and does
    // not let go of shows up as a difference.
    const int descriptors = open_descriptor_count();
    const size_t depth = fault_cleanup_depth();
    int r = 0;
    auto [code, address] = guarded_fault(fault_while_holding_everything, &r);
    (void)address;
    EXPECT_EQ(r, -ENOENT);
    EXPECT_EQ(code, 0xC0000005u);
    expect_nothing_left_held(descriptors, depth);
    munmap(page, 4096);
}

// C++ exceptions are caught in every build, sanitizers included.
TEST(GuardExceptions, EachExceptionIsAnsweredAndReportedOnOneLine) {
    // Running out of memory answers -ENOMEM and the other exceptions -EIO, unlike a processor
    // fault, which answers -ENOENT. A null report marks a message whose wording belongs to the
    // standard library.
    struct Case {
        const char* name;
        int (*fn)(void*);
        int result;
        const char* report;
    };
    const Case cases[] = {
        {"bad_alloc", [](void*) -> int { throw std::bad_alloc(); }, -ENOMEM,
         "test_guard(7): caught C++ exception: std::bad_alloc\n"},
        {"runtime_error", [](void*) -> int { throw std::runtime_error("disk on fire"); }, -EIO,
         "test_guard(7): caught C++ exception: disk on fire\n"},
        {"out_of_range", [](void*) -> int { return std::string("ab").at(5); }, -EIO, nullptr},
        {"not an std::exception", [](void*) -> int { throw 42; }, -EIO,
         "test_guard(7): caught C++ exception: unknown\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        int r = corvex_run_guarded("test_guard", 7, c.fn, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        if (c.report) {
            EXPECT_EQ(err, c.report);
        } else {
            // rfind with position 0 can only match at the start, so this is a prefix test; the
            // newline count then makes sure that the library's text stayed on a single line.
            EXPECT_EQ(err.rfind("test_guard(7): caught C++ exception: ", 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

int throw_while_holding_everything(void*) {
    return holding_everything([] { throw std::bad_alloc(); });
}

// The lock and block go with their holders' destructors; the pin and the chunk
// set, recorded but not owned by a scope, are let go by the guard.
TEST_F(Guards, ExceptionLetsGoOfLocksPinsAndOpenChunkSets) {
    held_clip = clip_.path.c_str();
    const int descriptors = open_descriptor_count();
    const size_t depth = fault_cleanup_depth();
    testing::internal::CaptureStderr();
    int r = corvex_run_guarded("test_guard", 7, throw_while_holding_everything, nullptr);
    // The text is thrown away, but the call is still needed to end the capture.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -ENOMEM);
    expect_nothing_left_held(descriptors, depth);
}

// An exception from inside a real operation: the listing's directory stream
// is closed and the next listing answers normally.
TEST_F(Guards, ExceptionFromInsideAnOperationFailsOnlyThatCall) {
    struct Case {
        fuse_fill_dir_t filler;
        int result;
    };
    // The throw comes from the callback, so it strikes when the listing hands over its first
    // entry, while the directory is being read.
    const Case cases[] = {
        {[](void*, const char*, const struct stat*, off_t) -> int { throw std::bad_alloc(); }, -ENOMEM},
        {[](void*, const char*, const struct stat*, off_t) -> int { throw std::logic_error("x"); }, -EIO},
    };
    const int descriptors = open_descriptor_count();
    for (const Case& c : cases) {
        for (const char* dir : {"/", "/A.KRX"}) {
            SCOPED_TRACE(dir);
            fuse_file_info fi{};
            testing::internal::CaptureStderr();
            int r = corvex_wrap_readdir(dir, nullptr, c.filler, 0, &fi);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(err.rfind("corvex_wrap_readdir(1507): caught C++ exception: ", 0), 0u) << err;
            // A stream left open would raise the count by one with each failed listing, and the
            // later rounds would see it too.
            EXPECT_EQ(open_descriptor_count(), descriptors);
            EXPECT_EQ(corvex_wrap_readdir(dir, nullptr, collect, 0, &fi), 0);
        }
    }
}

// A guarded read on a thread of its own, given up after a time-out: a read
// that waits for ever on a lock left held must fail the test, not hang it.
struct timed_read {
    // Buffer and promise live in one shared object, held by both the waiting caller and the
    // reading thread.
    std::vector<char> buf;
    std::promise<int> result;
};

// Returns false after ten seconds without an answer, leaving n and out untouched. The shared state
// keeps the thread's buffer and promise alive even after this function has returned.
bool read_in_time(const std::string& path, size_t size, fuse_file_info* fi, int* n, std::vector<char>* out) {
    auto state = std::make_shared<timed_read>();
    state->buf.resize(size);
    std::future<int> done = state->result.get_future();
    // Detached because a join would wait for a stuck read, and destroying a joinable std::thread
    // ends the program. A future obtained from a promise does not block in its destructor either,
    // unlike one from std::async.
    std::thread([state, path, fi] {
        state->result.set_value(corvex_wrap_read(path.c_str(), state->buf.data(), state->buf.size(), 0, fi));
    }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    *n = done.get();
    *out = state->buf;
    return true;
}

// The fault strikes inside the production of a frame, under the entry's lock
// and with its pin and the clip's chunk set held: the read answers -ENOENT
// with the report line, and a second read of the same file completes.
TEST_F(Guards, FaultInAFrameProductionFailsThatReadOnlyAndTheFrameReadsAgain) {
    SKIP_WITHOUT_FAULT_CATCHING();
    const std::string path = "/A.KRX/A_000002.dng";
    // The expected bytes are built from the clip file and the known frame, not taken from an
    // earlier read, so a wrong but repeatable result is noticed.
    const bytes want = expected_dng(clip_.path, 2, "/A.KRX", clip_.frames[2]);
    const int descriptors = open_descriptor_count();

    fuse_file_info fi{};
    ASSERT_EQ(corvex_wrap_open(path.c_str(), &fi), 0);
    // Armed after the open, so that the fault is met in the read.
    corvex_test_fault_arm("process_frame");
    // Ten bytes more than expected, so a file that is too long shows up as a larger count instead
    // of being cut to the right size.
    std::vector<char> buf(want.size() + 10);
    testing::internal::CaptureStderr();
    int r = corvex_wrap_read(path.c_str(), buf.data(), buf.size(), 0, &fi);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -ENOENT);
    EXPECT_TRUE(std::regex_match(err, report_line("corvex_wrap_read", 1512, "C0000005"))) << err;
    // The address is the hook's faulting instruction.
    unsigned address = 0;
    std::sscanf(err.c_str(), "corvex_wrap_read(1512): caught exception 0xC0000005 at address 0x%08X", &address);
    // Cut to 32 bits like the printed address. The hook is taken to be no longer than 1024 bytes.
    const unsigned hook = unsigned(reinterpret_cast<uintptr_t>(&corvex_test_fault_point));
    EXPECT_GE(address, hook);
    EXPECT_LT(address, hook + 1024);
    // The file is still open at this point, yet the count must equal the one from before the open:
    // the opened frame itself accounts for no descriptor, and any surplus comes from the failed
    // read.
    EXPECT_EQ(open_descriptor_count(), descriptors) << "the chunk set stayed open";

    // Another request for the same name would wait for ever on a lock left held.
    int n = 0;
    // On success buf is replaced by the second read's buffer, so the comparison below cannot be
    // looking at bytes from the failed read.
    ASSERT_TRUE(read_in_time(path, buf.size(), &fi, &n, &buf)) << "second read hangs";
    ASSERT_EQ(n, int(want.size()));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(buf.data())));
    EXPECT_EQ(corvex_wrap_release(path.c_str(), &fi), 0);
    EXPECT_EQ(open_descriptor_count(), descriptors);

    // Other files were never affected.
    bytes other;
    ASSERT_EQ(op_read_all("/A.KRX/A_000000.dng", &other), 0);
    EXPECT_EQ(other.size(), want.size());
}

TEST_F(Guards, FaultInAPreviewProductionLeavesThePreviewProducibleOnAnotherThread) {
    SKIP_WITHOUT_FAULT_CATCHING();
    make_simple_clip(src(), "T.KRX", 10, 16, 8, 14);
    const std::string path = "/T.KRX/_PREVIEW.gif";
    fuse_file_info fi{};
    ASSERT_EQ(corvex_wrap_open(path.c_str(), &fi), 0);
    // This hook sits in the production of the preview, so the open above succeeds and the read is
    // what fails.
    corvex_test_fault_arm("produce_gif_preview");
    char buf[4096];
    testing::internal::CaptureStderr();
    EXPECT_EQ(corvex_wrap_read(path.c_str(), buf, sizeof buf, 0, &fi), -ENOENT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, report_line("corvex_wrap_read", 1512, "C0000005"))) << err;
    int n = 0;
    std::vector<char> got;
    // Six bytes are enough to show that the preview was produced after all: they are the GIF
    // signature. The read runs on a new thread, where a lock still owned by the first thread would
    // block it until the time-out.
    ASSERT_TRUE(read_in_time(path, 6, &fi, &n, &got)) << "second read hangs";
    EXPECT_EQ(n, 6);
    EXPECT_EQ(std::string(got.data(), 6), "GIF89a");
    corvex_wrap_release(path.c_str(), &fi);
}

}  // namespace
