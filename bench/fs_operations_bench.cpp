// The operations as the FUSE layer calls them, without the kernel: a cached
// frame read in the 128 KiB pieces FUSE sends, the guard's own cost, and the
// listing and attributes of a 10 000-frame clip (what `ls -l` asks for).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "fs/fs_operations.h"
#include "fs/guards.h"
#include "fs/image_cache.h"
#include "common/settings.h"
#include "fs/stat_cache.h"
#include "support/clip_writer.h"

using namespace corvex::test;

namespace {

// Two clips serve all benchmarks here: HD.KRX has few but large frames for reads, LONG.KRX many
// tiny ones for names and attributes.
struct bench_tree {
    temp_dir dir;
    std::string root;
    bench_tree() {
        simple_clip_options o;
        o.frames = 3;
        o.width = 1920;
        o.height = 1080;
        make_simple_clip(dir.path(), "HD.KRX", o);
        simple_clip_options l;
        l.frames = 10000;
        l.width = 16;
        l.height = 8;
        l.audio = false;
        make_simple_clip(dir.path(), "LONG.KRX", l);
        root = dir.path();
        // The pointer goes into root, a member set just before, so its characters last as long as
        // the tree; changing root later could move them.
        corvex_settings.krx_dir.store(root.data());
    }
};

// A function-local static is built once even when several benchmark threads arrive together; call
// this before any operation, since it sets the clip directory.
bench_tree& tree() {
    static bench_tree t;
    return t;
}

constexpr size_t FUSE_PIECE = 128 * 1024;
// 4147200 sample bytes plus 65536 make 4212736, so a pass takes 33 reads: 32 full pieces and a
// last one with 18432 bytes left.
constexpr int64_t HD_DNG = 1920 * 1080 * 2 + 65536;

// The operation is a template argument, so both variants run the same loop and differ only in the
// function called.
template <int (*Read)(const char*, char*, size_t, off_t, fuse_file_info*)>
void cached_dng_read(benchmark::State& state) {
    tree();
    const char* path = "/HD.KRX/HD_000001.dng";
    fuse_file_info fi{};
    corvex_open(path, &fi);
    std::vector<char> buf(FUSE_PIECE);
    Read(path, buf.data(), buf.size(), 0, &fi);  // produced once, outside the timing
    for (auto _ : state) {
        for (off_t off = 0; off < HD_DNG; off += off_t(FUSE_PIECE))
            benchmark::DoNotOptimize(Read(path, buf.data(), buf.size(), off, &fi));
    }
    corvex_release(path, &fi);
    state.SetBytesProcessed(int64_t(state.iterations()) * HD_DNG);
}

void BM_CachedDngRead(benchmark::State& s) { cached_dng_read<corvex_read>(s); }
void BM_CachedDngReadGuarded(benchmark::State& s) { cached_dng_read<corvex_wrap_read>(s); }
BENCHMARK(BM_CachedDngRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedDngReadGuarded)->Unit(benchmark::kMicrosecond);
// The threads read one path, each with its own handle and buffer.
BENCHMARK(BM_CachedDngRead)->Unit(benchmark::kMicrosecond)->Threads(4);
BENCHMARK(BM_CachedDngReadGuarded)->Unit(benchmark::kMicrosecond)->Threads(4);

void BM_GetattrCachedFrame(benchmark::State& state) {
    tree();
    struct stat st;
    // Asking for frame 0 first keeps the clip's first-access cost out of the loop.
    corvex_wrap_getattr("/LONG.KRX/LONG_000000.dng", &st);
    for (auto _ : state) benchmark::DoNotOptimize(corvex_wrap_getattr("/LONG.KRX/LONG_005000.dng", &st));
}
BENCHMARK(BM_GetattrCachedFrame);

// Directory filler that counts entries; returning 0 tells readdir there is room for more, so the
// listing runs to its end.
int count_names(void* n, const char*, const struct stat*, off_t) {
    ++*static_cast<int*>(n);
    return 0;
}

// readdir, then getattr of every name: the operations behind `ls -l`.
void BM_ListLongClip(benchmark::State& state) {
    tree();
    std::vector<std::string> names;
    for (int i = 0; i < 10000; i++) {
        char n[64];
        snprintf(n, sizeof n, "/LONG.KRX/LONG_%06d.dng", i);
        names.emplace_back(n);
    }
    for (auto _ : state) {
        int n = 0;
        corvex_wrap_readdir("/LONG.KRX", &n, count_names, 0, nullptr);
        struct stat st;
        for (const std::string& name : names) corvex_wrap_getattr(name.c_str(), &st);
        // The 10000 frames plus four other entries.
        if (n != 10004) state.SkipWithError("wrong listing");
    }
}
BENCHMARK(BM_ListLongClip)->Unit(benchmark::kMillisecond);

}  // namespace
