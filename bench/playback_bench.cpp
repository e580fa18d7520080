// Playback and browsing through a real mount: one reader taking a clip's
// frames in order (an LZMA 1080p clip, a 5760 x 3240 lossless-JPEG clip, a
// 1080p clip with bad pixels, 5x5 chroma smoothing and pattern noise on), one
// reader taking them in a shuffled order, a shell loop running one `cat` per
// frame of the LZMA clip, and `exiftool -T` over a 100-frame
// clip folder, which reads the start and the last bytes of every frame file.
//
// Run: build/corvex_bench --benchmark_filter=Playback (needs /dev/fuse and
// fusermount; the exiftool case also exiftool). Every iteration mounts afresh,
// so that it reads frames that are not cached yet.
// CORVEX_BENCH_PROGRAM names another build of the program to mount instead.
// Counters: frames/s; minflt_per_frame, the mounted program's minor page
// faults per frame produced (from /proc/PID/stat), and its CPU time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/mount_helper.h"
#include "support/noisy_frame.h"

namespace {

using corvex::test::make_simple_clip;
using corvex::test::noisy_frame;
using corvex::test::payload_layout;
using corvex::test::simple_clip_options;
using corvex_test::corvex_mount;
using corvex_test::frame_name;
using corvex_test::mount_options;

constexpr int HD_W = 1920, HD_H = 1080;
constexpr int HD_FRAMES = 48;
constexpr int BIG_W = 5760, BIG_H = 3240;
constexpr int BIG_FRAMES = 24;
constexpr int TAG_FRAMES = 100;

// Minor faults and CPU ticks (user + system) of a running process.
struct proc_usage {
    double minflt = 0, ticks = 0;
};
proc_usage usage_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    proc_usage u;
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return u;
    std::istringstream rest(text.substr(close_paren + 2));
    std::vector<std::string> fields;
    for (std::string s; rest >> s;) fields.push_back(s);
    // Fields from the state on: minflt is the 10th field of the line, utime the 14th.
    if (fields.size() > 12) {
        u.minflt = std::stod(fields[7]);
        u.ticks = std::stod(fields[11]) + std::stod(fields[12]);
    }
    return u;
}

struct playback_tree {
    corvex_test::temp_dir tmp;
    std::string src = tmp / "src";
    std::string error;

    playback_tree() {
        if (!corvex_test::fuse_available()) {
            error = "no usable /dev/fuse";
            return;
        }
        mkdir(src.c_str(), 0755);
        auto make = [&](const char* name, payload_layout layout, int frames, int w, int h, uint32_t seed) {
            simple_clip_options o;
            o.audio = false;
            o.bpp = 14;
            o.frames = frames;
            o.width = uint16_t(w);
            o.height = uint16_t(h);
            o.layout = layout;
            o.frame_source = [=](int i) { return noisy_frame(w, h, 14, 60.0, seed + uint32_t(i)); };
            make_simple_clip(src, name, o);
        };
        make("LZHD.KRX", payload_layout::lzma, HD_FRAMES, HD_W, HD_H, 100);
        make("PKHD.KRX", payload_layout::packed, HD_FRAMES, HD_W, HD_H, 100);
        make("TAGS.KRX", payload_layout::lzma, TAG_FRAMES, HD_W, HD_H, 100);
        make("LJBIG.KRX", payload_layout::lj92, BIG_FRAMES, BIG_W, BIG_H, 200);
    }
    std::unique_ptr<corvex_mount> start_mount(std::vector<std::string> args) {
        if (!error.empty()) return nullptr;
        mount_options mo;
        mo.extra_args = std::move(args);
        // Another build of the program, to compare: CORVEX_BENCH_PROGRAM=/path/to/corvex.
        if (const char* other = std::getenv("CORVEX_BENCH_PROGRAM"))
            mo.launcher = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", other};
        auto m = std::make_unique<corvex_mount>(src, mo);
        if (m->start()) return m;
        error = m->error();
        return nullptr;
    }
};

playback_tree* tree() {
    static playback_tree t;
    return &t;
}

bool ready(benchmark::State& state) {
    if (!tree()->error.empty()) {
        state.SkipWithError(tree()->error.c_str());
        return false;
    }
    return true;
}

// Each iteration mounts afresh with `args` and times `pass(mount)`, which
// says whether it worked; frames produced and usage counters are per frame.
template <typename Pass>
void on_fresh_mounts(benchmark::State& state, const std::vector<std::string>& args, int frames_per_pass,
                     Pass&& pass) {
    if (!ready(state)) return;
    proc_usage used;
    for (auto _ : state) {
        state.PauseTiming();
        auto m = tree()->start_mount(args);
        if (!m) {
            state.SkipWithError("mount failed");
            return;
        }
        const proc_usage before = usage_of(m->pid());
        state.ResumeTiming();
        const bool ok = pass(*m);
        state.PauseTiming();
        const proc_usage after = usage_of(m->pid());
        used.minflt += after.minflt - before.minflt;
        used.ticks += after.ticks - before.ticks;
        m->unmount();
        state.ResumeTiming();
        if (!ok) return;
    }
    const double frames = double(state.iterations()) * frames_per_pass;
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["minflt_per_frame"] = used.minflt / frames;
    state.counters["cpu_s_per_frame"] = used.ticks / double(sysconf(_SC_CLK_TCK)) / frames;
}

// Whole frame files read in the given order, 128 KiB a read, as cat does,
// from a mount with the given options.
void read_frames(benchmark::State& state, const std::vector<std::string>& args, const std::string& clip,
                 const std::vector<int>& order, int64_t frame_bytes) {
    std::vector<char> buf(128 << 10);
    on_fresh_mounts(state, args, int(order.size()), [&](corvex_mount& m) {
        for (int k : order) {
            if (corvex_test::read_to_end(m.path(clip + ".KRX/" + frame_name(clip, k)), buf) != frame_bytes) {
                state.SkipWithError("short read");
                return false;
            }
        }
        return true;
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(order.size()) * frame_bytes);
}

std::vector<int> in_order(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// A fixed shuffle in which no frame follows the one before it.
std::vector<int> shuffled(int n) {
    std::vector<int> v = in_order(n);
    std::mt19937 rng(7);
    for (;;) {
        std::shuffle(v.begin(), v.end(), rng);
        bool ok = true;
        for (size_t i = 1; i < v.size(); i++) ok = ok && v[i] != v[i - 1] + 1;
        if (ok) return v;
    }
}

constexpr int64_t HD_BYTES = int64_t(HD_W) * HD_H * 2 + 65536;
constexpr int64_t BIG_BYTES = int64_t(BIG_W) * BIG_H * 2 + 65536;

const std::vector<std::string> CORRECTED = {"--bad-pix", "--cs5x5", "--fix-pattern-noise"};

void BM_PlaybackSequentialLzma1080(benchmark::State& state) {
    read_frames(state, {}, "LZHD", in_order(HD_FRAMES), HD_BYTES);
}
void BM_PlaybackSequentialLj92_5760(benchmark::State& state) {
    read_frames(state, {}, "LJBIG", in_order(BIG_FRAMES), BIG_BYTES);
}
void BM_PlaybackSequentialCorrected1080(benchmark::State& state) {
    read_frames(state, CORRECTED, "PKHD", in_order(HD_FRAMES), HD_BYTES);
}
void BM_PlaybackSequentialPacked1080(benchmark::State& state) {
    read_frames(state, {}, "PKHD", in_order(HD_FRAMES), HD_BYTES);
}
void BM_PlaybackRandomLzma1080(benchmark::State& state) {
    read_frames(state, {}, "LZHD", shuffled(HD_FRAMES), HD_BYTES);
}
// One program per frame, in order, as a conversion script runs them.
void BM_PlaybackProgramPerFrameLzma1080(benchmark::State& state) {
    corvex_test::run_options o;
    o.timeout = std::chrono::seconds(120);
    on_fresh_mounts(state, {}, HD_FRAMES, [&](corvex_mount& m) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "for f; do cat \"$f\" || exit 1; done > /dev/null", "sh"};
        for (int k = 0; k < HD_FRAMES; k++) argv.push_back(m.path("LZHD.KRX/" + frame_name("LZHD", k)));
        if (corvex_test::run_program(argv, o).exit_code == 0) return true;
        state.SkipWithError("cat failed");
        return false;
    });
}

BENCHMARK(BM_PlaybackSequentialLzma1080)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaybackSequentialLj92_5760)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaybackSequentialCorrected1080)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaybackSequentialPacked1080)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaybackRandomLzma1080)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaybackProgramPerFrameLzma1080)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A tag reader over a clip folder: every frame file is opened and its header
// and last bytes read; the frames are produced fresh in each iteration.
void BM_PlaybackExiftoolFolder(benchmark::State& state) {
    if (access("/usr/bin/exiftool", X_OK) != 0) {
        state.SkipWithError("no exiftool");
        return;
    }
    corvex_test::run_options o;
    o.timeout = std::chrono::seconds(170);
    on_fresh_mounts(state, {}, TAG_FRAMES, [&](corvex_mount& m) {
        auto r = corvex_test::run_program(
            {"exiftool", "-T", "-ext", "dng", "-FileName", "-ImageSize", "-BitsPerSample", m.path("TAGS.KRX")}, o);
        if (r.exit_code == 0 && std::count(r.out.begin(), r.out.end(), '\n') == TAG_FRAMES) return true;
        state.SkipWithError("exiftool failed");
        return false;
    });
}
BENCHMARK(BM_PlaybackExiftoolFolder)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
