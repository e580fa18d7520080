// Reads through a real mount of the program: cached frame files against a
// user file of the same size through the mount and straight from disk; the
// first read of a frame near the start and near the end of a 10,000-frame
// clip; parallel readers of different frames and of one frame; `ls -l` of the
// long clip; writes of a user file.
//
// Run: build/corvex_bench --benchmark_filter=Mount (needs /dev/fuse and
// fusermount; skipped otherwise). The main mount has the kernel's default
// caching, as a user's would; further mounts of the same tree show what
// attribute caching off, "-s", "-o big_writes" and "-o kernel_cache" change.
// Times are wall-clock: most of the work is done by the mounted program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/mount_helper.h"

namespace {

using corvex::test::make_simple_clip;
using corvex::test::simple_clip_options;
using corvex_test::corvex_mount;
using corvex_test::frame_name;
using corvex_test::mount_options;
using corvex_test::read_to_end;

constexpr int BIG_W = 4096, BIG_H = 2160;     // one frame file: 17.7 MB
constexpr int PAR_W = 1920, PAR_H = 1080;     // 4.2 MB
constexpr int PAR_FRAMES = 40;                // more than the cache keeps: every read produces
constexpr int LONG_FRAMES = 10000;

// The source tree and its mounts, made on first use and kept for the run.
struct bench_tree {
    corvex_test::temp_dir tmp;
    std::string src = tmp / "src";
    std::unique_ptr<corvex_mount> mount;    // kernel defaults
    std::unique_ptr<corvex_mount> nocache;  // attr_timeout=0,entry_timeout=0
    std::unique_ptr<corvex_mount> big_writes;  // -o big_writes: writes in 128 KiB requests
    std::unique_ptr<corvex_mount> kernel_cache;  // -o kernel_cache: page cache kept across opens
    std::unique_ptr<corvex_mount> single;        // -s, attribute caching off
    std::string error;

    bench_tree() {
        if (!corvex_test::fuse_available()) {
            error = "no usable /dev/fuse";
            return;
        }
        mkdir(src.c_str(), 0755);
        simple_clip_options o;
        o.audio = false;
        o.frames = 2;
        o.width = BIG_W;
        o.height = BIG_H;
        make_simple_clip(src, "BIG.KRX", o);
        o.frames = PAR_FRAMES;
        o.width = PAR_W;
        o.height = PAR_H;
        make_simple_clip(src, "PAR.KRX", o);
        o.frames = LONG_FRAMES;
        o.width = 64;
        o.height = 32;
        make_simple_clip(src, "LONG.KRX", o);

        mount = start_mount({});
        nocache = start_mount({"-o", "attr_timeout=0,entry_timeout=0"});
        big_writes = start_mount({"-o", "big_writes"});
        kernel_cache = start_mount({"-o", "kernel_cache"});
        single = start_mount({"-s", "-o", "attr_timeout=0,entry_timeout=0"});
        if (!error.empty()) return;
        // The long clip's index, built once through the mount.
        corvex_test::list_dir(mount->path("LONG.KRX"), std::chrono::seconds(60));
        // A user file of exactly one frame file's size, in the big clip's data directory.
        std::vector<char> buf(1 << 20);
        std::string frame = big_frame();
        int64_t size = read_to_end(frame, buf);
        mkdir((src + "/BIG.KRD").c_str(), 0755);
        std::vector<uint8_t> data(size_t(size > 0 ? size : 0));
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 131 >> 7);
        corvex::test::write_file(disk_file(), data);
    }
    // A mount of the tree with these FUSE options; null (and the reason in error) when it fails.
    std::unique_ptr<corvex_mount> start_mount(std::vector<std::string> args) {
        if (!error.empty()) return nullptr;
        mount_options mo;
        mo.extra_args = std::move(args);
        auto m = std::make_unique<corvex_mount>(src, mo);
        if (m->start()) return m;
        error = m->error();
        return nullptr;
    }

    ~bench_tree() {
        for (auto* m : {&single, &kernel_cache, &big_writes, &nocache, &mount})
            if (*m) (*m)->unmount();
    }

    std::string big_frame() const { return mount->path("BIG.KRX/" + frame_name("BIG", 0)); }
    std::string mounted_file() const { return mount->path("BIG.KRX/same-size.bin"); }
    std::string disk_file() const { return src + "/BIG.KRD/same-size.bin"; }
};

bench_tree* tree() {
    static bench_tree t;
    return &t;
}

bool ready(benchmark::State& state) {
    if (!tree()->error.empty()) {
        state.SkipWithError(tree()->error.c_str());
        return false;
    }
    return true;
}

// Sequential reads of one whole file, `range(0)` bytes per read call (dd bs=).
void sequential(benchmark::State& state, const std::string& path) {
    std::vector<char> buf(size_t(state.range(0)));
    int64_t size = read_to_end(path, buf);  // produced and cached before timing
    if (size <= 0) {
        state.SkipWithError("unreadable");
        return;
    }
    for (auto _ : state) {
        if (read_to_end(path, buf) != size) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_MountSequentialCachedDng(benchmark::State& state) {
    if (ready(state)) sequential(state, tree()->big_frame());
}
void BM_MountSequentialDataFile(benchmark::State& state) {
    if (ready(state)) sequential(state, tree()->mounted_file());
}
void BM_DiskSequentialSameFile(benchmark::State& state) {
    if (ready(state)) sequential(state, tree()->disk_file());
}
// The same frame file on a mount with "-o kernel_cache": after the first read
// the kernel serves it from its page cache without asking the program.
void BM_MountSequentialCachedDngKernelCache(benchmark::State& state) {
    if (ready(state)) sequential(state, tree()->kernel_cache->path("BIG.KRX/" + frame_name("BIG", 0)));
}
BENCHMARK(BM_MountSequentialCachedDng)->Arg(128 << 10)->Arg(1 << 20)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_MountSequentialDataFile)->Arg(128 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskSequentialSameFile)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountSequentialCachedDngKernelCache)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// A user file of 16 MiB written in 1 MiB pieces through the mount: the kernel
// splits writes into 4 KiB requests unless the mount has "-o big_writes".
void sequential_write(benchmark::State& state, corvex_mount* m) {
    const std::string path = m->path("BIG.KRX/written.bin");
    std::vector<char> buf(1 << 20, 'w');
    const int pieces = 16;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            state.SkipWithError("create failed");
            return;
        }
        for (int i = 0; i < pieces; i++)
            if (write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) state.SkipWithError("short write");
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * pieces * int64_t(buf.size()));
}
void BM_MountSequentialWriteDataFile(benchmark::State& state) {
    if (ready(state)) sequential_write(state, tree()->mount.get());
}
void BM_MountSequentialWriteDataFileBigWrites(benchmark::State& state) {
    if (ready(state)) sequential_write(state, tree()->big_writes.get());
}
BENCHMARK(BM_MountSequentialWriteDataFile)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountSequentialWriteDataFileBigWrites)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// Open, first 128 KiB, close of a frame nobody asked for yet: frames counted
// up from `range(0)` (0) or down from it (9,999), one new frame per iteration.
void BM_MountFirstReadOfLongClip(benchmark::State& state) {
    if (!ready(state)) return;
    static std::atomic<int> up{0}, down{LONG_FRAMES - 1};
    std::vector<char> buf(128 << 10);
    const bool from_start = state.range(0) == 0;
    for (auto _ : state) {
        int frame = from_start ? up++ : down--;
        std::string path = tree()->mount->path("LONG.KRX/" + frame_name("LONG", frame));
        int fd = open(path.c_str(), O_RDONLY);
        ssize_t n = fd < 0 ? -1 : read(fd, buf.data(), buf.size());
        if (fd >= 0) close(fd);
        if (n != 64 * 32 * 2 + 65536) state.SkipWithError("short first read");
    }
}
BENCHMARK(BM_MountFirstReadOfLongClip)
    ->Arg(0)
    ->Arg(LONG_FRAMES - 1)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Readers of different frames at once: every read produces its frame (the
// frames cycle through more than the cache keeps).
void BM_MountParallelReadersDistinctFrames(benchmark::State& state) {
    if (!ready(state)) return;
    std::vector<char> buf(1 << 20);
    int64_t bytes = 0;
    int k = state.thread_index();
    for (auto _ : state) {
        std::string path = tree()->mount->path("PAR.KRX/" + frame_name("PAR", k % PAR_FRAMES));
        k += state.threads();
        int64_t n = read_to_end(path, buf);
        if (n <= 0) state.SkipWithError("unreadable");
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MountParallelReadersDistinctFrames)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

// Readers of one cached frame at once: through the page cache, and with
// O_DIRECT, where every read reaches the program (no page-cache invalidation
// at each open of the shared file), which shows the cost of the shared entry.
void one_frame(benchmark::State& state, int flags) {
    if (!ready(state)) return;
    std::vector<char> buf(1 << 20);
    const std::string path = tree()->mount->path("PAR.KRX/" + frame_name("PAR", 0));
    int64_t bytes = 0;
    read_to_end(path, buf);
    for (auto _ : state) bytes += read_to_end(path, buf, flags);
    state.SetBytesProcessed(bytes);
}
void BM_MountParallelReadersOneFrame(benchmark::State& state) { one_frame(state, 0); }
void BM_MountParallelReadersOneFrameDirect(benchmark::State& state) { one_frame(state, O_DIRECT); }
BENCHMARK(BM_MountParallelReadersOneFrame)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountParallelReadersOneFrameDirect)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

// `ls -l` of the 10,000-frame clip: with the kernel's 1 s attribute caching,
// and with every attribute asked of the program, by the FUSE layer's worker
// threads and by its single-threaded loop (each request handed to another
// sleeping worker costs a wake-up; one thread keeps the hand-off warm).
void list_long(benchmark::State& state, corvex_mount* m) {
    corvex_test::run_options o;
    o.timeout = std::chrono::seconds(120);
    for (auto _ : state) {
        auto r = corvex_test::run_program({"ls", "-l", m->path("LONG.KRX")}, o);
        if (r.exit_code != 0) state.SkipWithError("ls failed");
    }
}
void BM_MountListLongClip(benchmark::State& state) {
    if (ready(state)) list_long(state, tree()->mount.get());
}
void BM_MountListLongClipNoAttributeCache(benchmark::State& state) {
    if (ready(state)) list_long(state, tree()->nocache.get());
}
void BM_MountListLongClipNoAttributeCacheSingleThreaded(benchmark::State& state) {
    if (ready(state)) list_long(state, tree()->single.get());
}
BENCHMARK(BM_MountListLongClip)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountListLongClipNoAttributeCache)->UseRealTime()->MinTime(5.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountListLongClipNoAttributeCacheSingleThreaded)->UseRealTime()->MinTime(5.0)->Unit(
    benchmark::kMillisecond);

}  // namespace
