// Preview GIF production and sequential reads of a long clip's WAV.
#include <benchmark/benchmark.h>


#include "support/clip_writer.h"
#include "writers/clip_wav.h"
#include "writers/preview_gif.h"

using namespace corvex::test;

namespace {

// A 1920 x 1080 14-bit clip of 100 frames over 4 chunk files.
const simple_clip& preview_clip() {
    static temp_dir dir;
    static simple_clip clip = [] {
        simple_clip_options o;
        o.frames = 100;
        o.width = 1920;
        o.height = 1080;
        o.bpp = 14;
        o.chunk_files = 4;
        o.audio = false;
        return make_simple_clip(dir.path(), "P.KRX", o);
    }();
    return clip;
}

void BM_PreviewGif1080p(benchmark::State& state) {
    const simple_clip& c = preview_clip();
    frame_headers h{};
    h.rawi = c.rawi;
    std::vector<uint8_t> out(preview_gif_size(&h));
    for (auto _ : state) benchmark::DoNotOptimize(write_preview_gif(c.path.c_str(), out.data(), out.size()));
}
BENCHMARK(BM_PreviewGif1080p)->Unit(benchmark::kMillisecond);

// One hour at 25 fps with 48 kHz 16-bit stereo: 90 000 frames, one 7680-byte AUDF each, 20 chunk files.
std::string hour_clip() {
    static temp_dir dir;
    static std::string path = [] {
        clip_writer w(dir.file("H.KRX"));
        krxi_block k{};
        k.clip_guid = 5;
        k.audio_class = 1;
        k.fps_numerator = 25000;
        k.fps_denominator = 1000;
        w.add_krxi(k);
        rawi_block r{};
        r.width = 4;
        r.height = 2;
        r.raw_info.bits_per_pixel = 16;
        w.add_rawi(r);
        wavi_block a{};
        a.channels = 2;
        a.sample_rate = 48000;
        a.bytes_per_second = 192000;
        a.bits_per_sample = 16;
        w.add_wavi(a);
        std::vector<uint16_t> samples(8, 1);
        bytes pcm(7680, 3);
        const int frames = 90000, files = 21;
        for (int f = 0; f < frames; f++) {
            int file = f * files / frames;
            if (file != w.current_file()) {
                w.file(file);
                krxi_block ck = k;
                ck.file_number = uint16_t(file);
                w.add_krxi(ck);
            }
            w.add_vidf_packed(1000 + 40000ull * f, samples, 16);
            w.add_audf(1001 + 40000ull * f, pcm);
        }
        w.write();
        return w.main_path();
    }();
    return path;
}

void BM_WavSequentialHour(benchmark::State& state) {
    std::string path = hour_clip();
    uint64_t total = wav_file_size(path.c_str());
    std::vector<uint8_t> buf(128 * 1024);
    for (auto _ : state) {
        wav_free_all();  // every iteration starts cold, as a fresh mount would
        for (uint64_t pos = 0; pos < total; pos += buf.size())
            benchmark::DoNotOptimize(wav_read(path.c_str(), buf.data(), pos, buf.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
}
BENCHMARK(BM_WavSequentialHour)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

namespace {

// The same reads with the clip's sound state already made: what each 128 KiB
// read of a long WAV costs once playback runs.
void BM_WavSequentialHourWarm(benchmark::State& state) {
    std::string path = hour_clip();
    uint64_t total = wav_file_size(path.c_str());
    std::vector<uint8_t> buf(128 * 1024);
    wav_read(path.c_str(), buf.data(), 0, buf.size());
    for (auto _ : state) {
        for (uint64_t pos = 0; pos < total; pos += buf.size())
            benchmark::DoNotOptimize(wav_read(path.c_str(), buf.data(), pos, buf.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    state.SetItemsProcessed(int64_t(state.iterations() * ((total + buf.size() - 1) / buf.size())));
}
BENCHMARK(BM_WavSequentialHourWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
