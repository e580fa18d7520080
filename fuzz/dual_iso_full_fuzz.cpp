// Arbitrary frames through the full dual-ISO reconstruction: size, levels,
// settings (either interpolation, with or without the alias map) and the row
// pattern come from the first bytes, the scene from the
// rest, its bright rows multiplied by a gain, so that inputs reach every step.
// A refused frame must leave the record as it came; a reconstructed one has
// four times its levels.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "processing/corrections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    const int w = 2 + data[0] % 62, h = 2 + data[1] % 62;
    const int black = int(data[2] | (data[3] & 0x3F) << 8) - 512;
    const int white = int(data[4] | (data[5] & 0x3F) << 8);
    const int chroma = data[6] % 6, fullres = data[6] / 6 % 2;
    const int method = data[6] / 12 % 2, alias_map = data[6] / 24 % 2;  // edge-directed or mean23
    const int pattern = data[7] & 0x0F;       // bright row phases
    const double gain = 1 + data[8] / 16.0;   // 1 .. 17
    const uint8_t* scene = data + 9;
    const size_t scene_size = size - 9;

    frame_headers hdr{};
    hdr.rawi.width = uint16_t(w);
    hdr.rawi.height = uint16_t(h);
    hdr.rawi.raw_info.black_level = black;
    hdr.rawi.raw_info.white_level = white;
    std::vector<uint16_t> frame(size_t(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y) * w + x;
            double v = black + scene[i % scene_size] * 8.0 * (1 + (x + y) % 5);
            if (pattern >> (y & 3) & 1) v = black + (v - black) * gain;
            frame[i] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
        }

    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;  // the diagnostics
    (void)quiet;
    const frame_headers before = hdr;
    const int result = dual_iso_full(&hdr, frame.data(), method, fullres, alias_map, chroma);
    if (result == 0 && std::memcmp(&hdr, &before, sizeof hdr) != 0) std::abort();
    if (result == 1 && (hdr.rawi.raw_info.black_level != 4 * black || hdr.rawi.raw_info.white_level != 4 * white))
        std::abort();
    return 0;
}
