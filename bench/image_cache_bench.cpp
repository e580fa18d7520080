// Cache hit path of a frame read: get (list lock, search, pin, entry lock),
// copy one 128 KiB FUSE read, unpin.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/image_cache.h"

namespace {

constexpr size_t READ_SIZE = 128 * 1024;
constexpr size_t FRAME_DATA = 4 * 1024 * 1024;

void bench_producer(image_buffer* e) {
    e->header = static_cast<uint8_t*>(std::calloc(65536, 1));
    e->header_size = 65536;
    e->data = static_cast<uint8_t*>(std::calloc(FRAME_DATA, 1));
    e->data_size = FRAME_DATA;
}

std::string frame_name(int i) { return "/bench.KRX/bench_" + std::to_string(100000 + i) + ".dng"; }

// Eight frames open at once, as with eight readers of distinct frames.
void populate() {
    for (int i = 0; i < 8; i++) image_buffer_unpin(image_buffer_get(frame_name(i).c_str(), bench_producer));
}

void read_hit(benchmark::State& state, bool shared_name) {
    if (state.thread_index() == 0) populate();
    std::string name = frame_name(shared_name ? 0 : state.thread_index() % 8);
    std::vector<char> out(READ_SIZE);
    size_t offset = 0;
    for (auto _ : state) {
        image_buffer* e = image_buffer_get(name.c_str(), bench_producer);
        std::memcpy(out.data(), e->data + offset, READ_SIZE);
        image_buffer_unpin(e);
        benchmark::DoNotOptimize(out.data());
        offset = (offset + READ_SIZE) % FRAME_DATA;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(READ_SIZE));
    if (state.thread_index() == 0) image_buffer_free_all();
}

void BM_ImageCacheHit_OneName(benchmark::State& state) { read_hit(state, true); }
void BM_ImageCacheHit_NamePerThread(benchmark::State& state) { read_hit(state, false); }

// The locking alone, without the copy: shows list-lock contention.
void BM_ImageCacheGetUnpin_OneName(benchmark::State& state) {
    if (state.thread_index() == 0) populate();
    std::string name = frame_name(0);
    for (auto _ : state) image_buffer_unpin(image_buffer_get(name.c_str(), bench_producer));
    if (state.thread_index() == 0) image_buffer_free_all();
}

BENCHMARK(BM_ImageCacheGetUnpin_OneName)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ImageCacheHit_OneName)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ImageCacheHit_NamePerThread)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
