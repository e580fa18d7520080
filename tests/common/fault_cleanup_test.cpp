#include "common/fault_cleanup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/malloc_ptr.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVEX_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVEX_HAVE_LSAN 1
#endif
#endif
#ifdef CORVEX_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

void count_call(void* object, uint64_t value) { *static_cast<uint64_t*>(object) += value; }

TEST(FaultCleanup, PopRemovesOnlyItsOwnRecordAndUnwindRunsTheRestNewestFirst) {
    const size_t depth = fault_cleanup_depth();
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(fault_cleanup_push(count_call, &a, 1));
    ASSERT_TRUE(fault_cleanup_push(count_call, &b, 10));
    ASSERT_TRUE(fault_cleanup_push(count_call, &a, 100));
    fault_cleanup_pop(count_call, &a, 1);  // not the newest
    EXPECT_EQ(fault_cleanup_depth(), depth + 2);
    fault_cleanup_unwind(depth);
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(b, 10u);
    EXPECT_EQ(fault_cleanup_depth(), depth);
}

#ifdef CORVEX_HAVE_LSAN
constexpr uintptr_t kMask = 0x5a5a5a5a5a5a5a5aull;

// Owns a block for a while and then leaks it, as a faulty caller would; only a
// masked address survives, so nothing but a stale record could reach it. Kept
// out of line so its frame is gone when the leak check scans the stack.
[[gnu::noinline]] uintptr_t leak_a_formerly_owned_block() {
    malloc_ptr<char> p(static_cast<char*>(std::malloc(4096)));
    return p ? reinterpret_cast<uintptr_t>(p.release()) ^ kMask : 0;
}

// A block that was once recorded and then leaked must still be reported: the
// thread's record may not keep a stale pointer to it.
TEST(FaultCleanup, LeakOfAFormerlyRecordedBlockIsStillSeen) {
    const uintptr_t hidden = leak_a_formerly_owned_block();
    ASSERT_NE(hidden, 0u);
    std::fprintf(stderr, "An expected leak report follows.\n");
    EXPECT_NE(__lsan_do_recoverable_leak_check(), 0);
    std::free(reinterpret_cast<void*>(hidden ^ kMask));
}
#endif

}  // namespace
