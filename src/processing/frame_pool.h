// Work inside one frame runs on one process-wide pool: oneTBB's shared arena,
// so several FUSE threads producing frames at once share its workers instead
// of each starting a team. Split a pass only where its pieces read and write
// disjoint data, so the result is the same for any number of threads.
#pragma once
#include <cstdint>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

namespace corvex {

// ThreadSanitizer cannot see the hand-offs inside the system's uninstrumented
// oneTBB and reports every split pass as a race; under it the pool runs each
// pass on the calling thread, which gives the same result by the rule above.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kFramePoolSerial = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kFramePoolSerial = true;
#else
inline constexpr bool kFramePoolSerial = false;
#endif
#else
inline constexpr bool kFramePoolSerial = false;
#endif

// Calls body(begin, end) for pieces covering [0, count), each of at least
// grain items unless fewer remain; pieces may run at once on pool threads.
template <typename Body> void frame_pool_for(int64_t count, int64_t grain, Body&& body) {
    if (count <= 0) return;
    if (grain < 1) grain = 1;
    if (count <= grain || kFramePoolSerial) {
        body(int64_t{0}, count);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, count, grain),
                      [&](const tbb::blocked_range<int64_t>& r) { body(r.begin(), r.end()); });
}

// Caps the pool's threads while it lives (process-wide); tests use it to
// check that results do not depend on the number of threads.
class frame_pool_thread_limit {
public:
    explicit frame_pool_thread_limit(int threads)
        : control_(tbb::global_control::max_allowed_parallelism, threads < 1 ? 1 : size_t(threads)) {}

private:
    tbb::global_control control_;
};

}  // namespace corvex
