// Frame payload decoding (unpacking, LZMA, lossless JPEG with the split order) and
// the frame-header walk, on 14-bit noisy frames of 1920 x 1080 and 5760 x 3240.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/frame_headers.h"
#include "container/frame_payload.h"
#include "support/clip_writer.h"
#include "support/noisy_frame.h"

using namespace corvex::test;

namespace {

// Describes a frame to the decoders by size, bit depth and class only; the rest stays zero. Width
// and height are narrowed to 16 bits, so they must stay below 65536.
frame_headers record_for(int w, int h, int bpp, uint16_t video_class) {
    frame_headers r{};
    r.rawi.width = uint16_t(w);
    r.rawi.height = uint16_t(h);
    r.rawi.raw_info.bits_per_pixel = bpp;
    r.krxi.video_class = video_class;
    return r;
}

// Takes the samples of one iteration, not of the whole run. Bytes are counted as output, two per
// sample, whatever the packed size: 1920 x 1080 gives 2073600 samples and 4147200 bytes, so the
// decoders compare directly with the plain copy.
void samples_counter(benchmark::State& state, size_t samples) {
    state.counters["Msamples/s"] =
        benchmark::Counter(double(samples) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples * 2));
}

// Packs a known frame, then times only the way back to 16-bit samples; packing and allocation stay
// outside the loop.
void BM_UnpackRawPixels(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), bpp = int(state.range(2));
    const std::vector<uint16_t> frame = noisy_frame(w, h, bpp);
    bytes packed = pack_bits(frame, bpp);
    // Eight spare zero bytes follow the packed samples, and the size passed to the unpacker
    // includes them. At 14 bits, 1920 x 1080 samples fill 3628800 bytes before the padding.
    packed.resize(packed.size() + 8, 0);
    const frame_headers r = record_for(w, h, bpp, 0);
    std::vector<uint16_t> out(frame.size());
    for (auto _ : state) {
        unpack_raw_pixels(&r, packed.data(), packed.size(), out.data(), out.size() * 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Compared after the loop so that the check costs no measured time; it sees the output of the
    // last iteration.
    if (out != frame) state.SkipWithError("unpacked samples differ");
    samples_counter(state, frame.size());
}
// Args: width, height, bits per sample. At 8 and 16 bits samples fill whole bytes; at the other
// depths they share bytes with their neighbours.
BENCHMARK(BM_UnpackRawPixels)
    ->Args({1920, 1080, 14})
    ->Args({5760, 3240, 14})
    ->Args({1920, 1080, 10})
    ->Args({1920, 1080, 12})
    ->Args({1920, 1080, 16})
    ->Args({1920, 1080, 11})
    ->Args({1920, 1080, 13})
    ->Args({1920, 1080, 8})
    ->Args({1920, 1080, 9})
    ->Args({1920, 1080, 5})
    ->Args({5760, 3240, 12})
    ->Unit(benchmark::kMillisecond);

// What the same output bytes cost to copy: the yardstick for unpacking and decoding.
void BM_OutputMemcpy(benchmark::State& state) {
    const size_t n = size_t(state.range(0)) * size_t(state.range(1));
    std::vector<uint16_t> src(n, 1234), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * 2);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    samples_counter(state, n);
}
BENCHMARK(BM_OutputMemcpy)->Args({1920, 1080})->Args({5760, 3240})->Unit(benchmark::kMillisecond);

// One VIDF block with the frame's payload in a temp file, kept for the whole run.
struct payload_fixture {
    // Owned by the fixture, so the directory stays for as long as the cached entry that names a
    // file in it.
    temp_dir dir;
    std::string path;
    frame_headers record{};
    std::vector<uint16_t> frame;
};

// Builds a payload on first use and keeps it by layout and size, because the library may call a
// benchmark function several times while it settles the iteration count. The map owns each fixture
// through a pointer, so returned references stay valid when entries are added. There is no lock:
// call it from one thread.
payload_fixture& fixture(payload_layout layout, int w, int h) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<payload_fixture>> cache;
    auto& slot = cache[{int(layout), w, h}];
    if (!slot) {
        slot = std::make_unique<payload_fixture>();
        payload_fixture& f = *slot;
        f.path = f.dir.file("BENCH.KRX");
        f.frame = noisy_frame(w, h, 14);
        vidf_block v{};
        bytes block = encode_vidf(v, frame_payload(layout, f.frame, w, h, 14));
        write_file(f.path, block);
        // The class must match the layout written above: 0x80 marks LZMA, 0x100 lossless JPEG, and
        // 0 plain packed samples.
        const uint16_t cls = layout == payload_layout::lzma ? 0x80 : layout == payload_layout::lj92 ? 0x100 : 0;
        f.record = record_for(w, h, 14, cls);
        // Read back from the encoded bytes, so the record holds the block size that is really in
        // the file.
        f.record.vidf = krx_decode_vidf(block.data());
    }
    return *slot;
}

using decode_fn = uint64_t (*)(const frame_headers*, FILE*, void*, uint64_t);

// Shared loop for both decoders, which have the same signature. The file is opened once and the
// output buffer reused, so an iteration covers reading and decoding but neither opening nor
// allocation.
void decode_frames(benchmark::State& state, decode_fn decode) {
    const auto layout = payload_layout(state.range(0));
    const int w = int(state.range(1)), h = int(state.range(2));
    payload_fixture& f = fixture(layout, w, h);
    FILE* file = fopen(f.path.c_str(), "rb");
    std::vector<uint16_t> out(f.frame.size());
    for (auto _ : state) {
        // Success means the full output size in bytes, 4147200 for 1920 x 1080. SkipWithError does
        // not leave the loop by itself, hence the break.
        if (decode(&f.record, file, out.data(), out.size() * 2) != out.size() * 2) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    fclose(file);
    if (out != f.frame) state.SkipWithError("decoded samples differ");
    samples_counter(state, f.frame.size());
    // Size of the whole block, head included, in units of 10^6 bytes; set against two bytes per
    // sample it shows how far the layout shrinks the frame.
    state.counters["payload_MB"] = double(f.record.vidf.head.block_size) / 1e6;
}

// get_image_data from the page cache: read, decode, unpack or put into frame order.
void BM_GetImageData(benchmark::State& state) { decode_frames(state, get_image_data); }
BENCHMARK(BM_GetImageData)
    ->ArgNames({"layout", "w", "h"})
    ->Args({int(payload_layout::packed), 1920, 1080})
    ->Args({int(payload_layout::packed), 5760, 3240})
    ->Args({int(payload_layout::lzma), 1920, 1080})
    ->Args({int(payload_layout::lzma), 5760, 3240})
    ->Args({int(payload_layout::lj92), 1920, 1080})
    ->Args({int(payload_layout::lj92), 5760, 3240})
    ->Unit(benchmark::kMillisecond);

// The producer's decode into its published frame: a lossless-JPEG image goes
// straight to its frame positions, and the scratch blocks are reused.
void BM_GetFrameSamples(benchmark::State& state) { decode_frames(state, get_frame_samples); }
BENCHMARK(BM_GetFrameSamples)
    ->ArgNames({"layout", "w", "h"})
    ->Args({int(payload_layout::lzma), 1920, 1080})
    ->Args({int(payload_layout::lj92), 1920, 1080})
    ->Args({int(payload_layout::lj92), 5760, 3240})
    ->Unit(benchmark::kMillisecond);

// Times the reordering without the JPEG decode. The input comes from the inverse permutation, so a
// correct result equals the original frame.
void BM_SplitOrderToFrame(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<uint16_t> frame = noisy_frame(w, h, 14);
    const std::vector<uint16_t> split = to_split_order(frame, w, h);
    std::vector<uint16_t> out(frame.size());
    for (auto _ : state) {
        krx_split_order_to_frame(split.data(), split.size(), uint32_t(w), uint32_t(h), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (out != frame) state.SkipWithError("permuted samples differ");
    samples_counter(state, frame.size());
}
BENCHMARK(BM_SplitOrderToFrame)->Args({1920, 1080})->Args({5760, 3240})->Unit(benchmark::kMillisecond);

// Latency of the walk to a frame of a 10 000-frame clip (every frame followed by an
// audio block), its index built beforehand.
void BM_FrameHeaders(benchmark::State& state) {
    // Declared before the clip, whose initialiser writes into it. Both are static, so the long
    // clip is made once for all runs.
    static temp_dir dir;
    static const simple_clip clip = [] {
        simple_clip_options o;
        o.frames = 10000;
        // Tiny frames of 128 samples keep a 10 000-frame clip small, as only headers are wanted
        // from it.
        o.width = 16;
        o.height = 8;
        return make_simple_clip(dir.path(), "LONG.KRX", o);
    }();
    const int frame = int(state.range(0));
    frame_headers r;
    // This untimed call checks that the frame exists and keeps first-access costs out of the loop.
    if (krx_get_frame_headers(clip.path.c_str(), frame, &r) != 1) state.SkipWithError("frame not found");
    for (auto _ : state) benchmark::DoNotOptimize(krx_get_frame_headers(clip.path.c_str(), frame, &r));
}
// First and last frame, to show whether the cost grows with the position in the clip.
BENCHMARK(BM_FrameHeaders)->Arg(0)->Arg(9999)->Unit(benchmark::kMicrosecond);

}  // namespace
