// Index build over a clip of 100 000 blocks in 20 files (main + 19 chunks), and
// the load of the index file it gives. Block spacing 64 bytes keeps every head in
// stdio's buffer; 16 KiB (sparse files) makes every head a read of its own, as
// with real frame payloads.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "container/clip_index.h"
#include "support/clip_writer.h"

using namespace corvex::test;

namespace {

constexpr int FILES = 20;
constexpr int BLOCKS = 100000;

// Every file: KRXI, then VIDF and AUDF heads by turns at `spacing`, times rising
// through the clip (chunk k holds the k-th part of the recording).
std::string make_clip(const temp_dir& dir, uint32_t spacing) {
    std::string main = dir.file("BENCH.KRX");
    const int per_file = BLOCKS / FILES;
    for (int k = 0; k < FILES; k++) {
        std::string path = k == 0 ? main : chunk_path(main, k);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) std::abort();
        krxi_block h{};
        h.clip_guid = 42;
        h.file_number = uint16_t(k);
        h.head.block_size = spacing;
        bytes head = encode_krxi(h);
        if (::pwrite(fd, head.data(), KRXI_SIZE, 0) != ssize_t(KRXI_SIZE)) std::abort();
        for (int i = 1; i < per_file; i++) {
            uint64_t ts = 1000000 + uint64_t(k * per_file + i) * 20000;
            bytes b = encode_head(i % 2 ? KRX_VIDF : KRX_AUDF, spacing, ts);
            if (::pwrite(fd, b.data(), b.size(), off_t(uint64_t(i) * spacing)) != ssize_t(b.size())) std::abort();
        }
        if (::ftruncate(fd, off_t(uint64_t(per_file) * spacing)) != 0) std::abort();
        ::close(fd);
    }
    return main;
}

struct fixture {
    temp_dir dir;
    std::string path;
    explicit fixture(uint32_t spacing) : path(make_clip(dir, spacing)) {}
};

fixture& clip(uint32_t spacing) {
    static std::map<uint32_t, std::unique_ptr<fixture>> clips;  // removed at exit
    std::unique_ptr<fixture>& f = clips[spacing];
    if (!f) f = std::make_unique<fixture>(spacing);
    return *f;
}

void BM_MakeIndex(benchmark::State& state) {
    fixture& f = clip(uint32_t(state.range(0)));
    uint32_t count = 0;
    FILE** files = load_chunks(f.path.c_str(), &count);
    if (count != FILES) state.SkipWithError("chunk set incomplete");
    for (auto _ : state) {
        uint8_t* index = make_index(files, count);
        if (krx_index_entry_count(index) != BLOCKS) state.SkipWithError("wrong entry count");
        std::free(index);
    }
    close_chunks(files, count);
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}
BENCHMARK(BM_MakeIndex)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_LoadIndex(benchmark::State& state) {
    fixture& f = clip(64);
    std::free(create_and_load_index(f.path.c_str()));
    for (auto _ : state) {
        uint8_t* index = load_index(f.path.c_str());
        if (!index) state.SkipWithError("no index");
        benchmark::DoNotOptimize(index);
        std::free(index);
    }
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}
BENCHMARK(BM_LoadIndex)->Unit(benchmark::kMicrosecond);

// What every first request of a new clip costs: open the set, build, write, load.
void BM_CreateAndLoadIndex(benchmark::State& state) {
    fixture& f = clip(64);
    for (auto _ : state) std::free(create_and_load_index(f.path.c_str()));
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}
BENCHMARK(BM_CreateAndLoadIndex)->Unit(benchmark::kMillisecond);

}  // namespace
