// Cost of building one DNG header area (runs once or twice per produced frame).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "writers/camera_tables.h"
#include "writers/dng_header.h"

namespace {

// Fields not set here stay zero from the braces, so a build step that reads another field sees
// zero. The strcpy calls need names that fit the record's arrays.
frame_headers bench_record(uint32_t wb_mode) {
    frame_headers h{};
    std::strcpy(h.idnt.camera_name, "Canon EOS 5D Mark III");
    std::strcpy(h.lens.lens_name, "EF24-70mm f/2.8L USM");
    h.krxi.fps_numerator = 25000;
    h.krxi.fps_denominator = 1000;
    h.vidf.frame_number = 90061;
    // Agrees with the frame number: 90061 frames at 25000/1000 = 25 fps last 3602.44 s, which is
    // 3602440000 in microseconds.
    h.vidf.head.timestamp = 3602440000ull;
    h.rtci.tm_year = 116;
    h.rawi.width = 1920;
    h.rawi.height = 1080;
    h.rawi.raw_info.active_bottom = 1080;
    h.rawi.raw_info.active_right = 1920;
    h.rawi.raw_info.black_level = 2048;
    h.rawi.raw_info.white_level = 15000;
    h.expo.iso = 800;
    h.expo.shutter_us = 20000;
    // The gains below are filled in whatever the mode, so the two benchmark arguments differ in
    // wb_mode alone.
    h.wbal.wb_mode = wb_mode;
    h.wbal.gain_r = 2100;
    h.wbal.gain_g = 1024;
    h.wbal.gain_b = 1500;
    return h;
}

// wb_mode 1: the colour-temperature model; 6: custom gains only.
void BM_BuildDngHeader(benchmark::State& state) {
    frame_headers h = bench_record(uint32_t(state.range(0)));
    std::vector<uint8_t> out(DNG_HEADER_SIZE);
    for (auto _ : state) {
        benchmark::DoNotOptimize(build_dng_header(&h, out.data(), out.size(), 0, "/work/clips/A001_C001.KRX"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildDngHeader)->Arg(1)->Arg(6);

// Times the white-balance computation by itself, with no header written; mode 1 is the
// colour-temperature model and the rest of the block stays zero.
void BM_AsShotNeutralKelvin(benchmark::State& state) {
    wbal_block w{};
    w.wb_mode = 1;
    rational n[3];
    for (auto _ : state) {
        get_as_shot_neutral(w, camera_matrices[0], n);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_AsShotNeutralKelvin);

}  // namespace
