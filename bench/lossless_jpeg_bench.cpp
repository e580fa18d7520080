// Decode throughput of 14-bit noisy frames against a plain copy of the same output.
#include <benchmark/benchmark.h>

#include <vector>

#include "container/lossless_jpeg.h"
#include "support/lj92_encoder.h"
#include "support/noisy_frame.h"

namespace {

// Encoding happens once, before the loop, so the timed work is opening a decoder, scanning into
// out and closing it.
void BM_Lj92Decode(benchmark::State& state) {
    const int x = int(state.range(0)), y = int(state.range(1)), predictor = int(state.range(2));
    const std::vector<uint16_t> frame = corvex::test::noisy_frame(x, y, 14);
    const std::vector<uint8_t> stream = lj92_encode(frame.data(), x, y, 14, predictor);
    std::vector<uint16_t> out(frame.size());
    for (auto _ : state) {
        lj92_decoder* d = nullptr;
        int w, h, p;
        // The || order matters: the scan uses d, which is null until the open has succeeded.
        if (lj92_decoder_open(&d, stream.data(), int(stream.size()), &w, &h, &p) != LJ92_OK ||
            lj92_decode_scan(d, out.data()) != LJ92_OK) {
            state.SkipWithError("decode failed");
            lj92_decoder_close(d);
            break;
        }
        lj92_decoder_close(d);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Checks what the last iteration left in out, outside the timing; a lossless round trip must
    // return the exact input.
    if (out != frame) state.SkipWithError("decoded samples differ");
    state.counters["Msamples/s"] =
        benchmark::Counter(double(frame.size()) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    // Below 14 means the stream is smaller than the same samples packed at 14 bits.
    state.counters["stream_bits_per_sample"] = 8.0 * double(stream.size()) / double(frame.size());
    // Counts output at two bytes a sample: 1920 x 1080 gives 4,147,200 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size() * 2));
}
BENCHMARK(BM_Lj92Decode)
    ->Args({1920, 1080, 1})
    ->Args({5760, 3240, 1})
    ->Args({1920, 1080, 6})
    ->Args({5760, 3240, 6})
    ->Unit(benchmark::kMillisecond);

}  // namespace
