// Mapping cost paid on every frame read: virtual path to container and data paths.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "fs/name_map.h"
#include "fs/path_mapping.h"
#include "common/settings.h"

namespace {

// Static storage keeps the pointer put into krx_dir valid after a benchmark returns; neither
// benchmark resets it.
char source[] = "/media/footage";

void BM_GetKrxPath_FrameFile(benchmark::State& state) {
    corvex_settings.krx_dir.store(source);
    for (auto _ : state) {
        char* krx = nullptr;
        benchmark::DoNotOptimize(get_krx_path("/day1/A001.KRX/A001_000042.dng", &krx));
        // The path comes back through the out parameter and belongs to the caller, so its release
        // is part of the timed cost.
        std::free(krx);
    }
}

void BM_GetKrdPath_DataFile(benchmark::State& state) {
    corvex_settings.krx_dir.store(source);
    for (auto _ : state) {
        char* krd = nullptr;
        // The out parameter comes first here, unlike in get_krx_path.
        benchmark::DoNotOptimize(get_krd_path(&krd, "/day1/A001.KRX/notes.txt"));
        std::free(krd);
    }
}

BENCHMARK(BM_GetKrxPath_FrameFile);
BENCHMARK(BM_GetKrdPath_DataFile);

}  // namespace
