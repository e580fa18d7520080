// Arbitrary frames through the quick dual-ISO reconstruction: size, levels,
// row gain and pattern from the first bytes, samples from the rest. A frame
// it refuses must come back untouched; one it takes must be on the x4 scale.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "processing/corrections.h"
#include "processing/focus_pixels.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    static const corvex::test::temp_dir no_maps;  // no focus-pixel map applies
    focus_pixels_set_map_dir(no_maps.path().c_str());

    const int w = data[0] * 2, h = data[1];  // small and degenerate sizes too
    frame_headers hdr{};
    hdr.idnt.camera_model = 0xf1;
    hdr.rawi.width = uint16_t(w);
    hdr.rawi.height = uint16_t(h);
    raw_format& f = hdr.rawi.raw_info;
    f.raw_width = w;
    f.raw_height = h;
    f.black_level = data[2] * 4 - 64;
    f.white_level = f.black_level + data[3] * 8;
    const int gain = 1 + data[4] % 16, shift = data[5] % 4;
    const uint8_t* body = data + 6;
    const size_t body_size = size - 6;

    std::vector<uint16_t> frame(size_t(w) * h);
    for (int y = 0; y < h; y++) {
        const bool bright = ((y + shift) & 3) < 2;
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y) * w + x;
            int64_t v = f.black_level + int64_t(body[i % body_size]) * (bright ? gain : 1);
            frame[i] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
        }
    }
    const std::vector<uint16_t> before = frame;
    const frame_headers hdr_before = hdr;
    // The byte size may fall short of the frame.
    const uint64_t bytes = data[6] == 0 && !frame.empty() ? frame.size() * 2 - 2 : frame.size() * 2;
    // The refusal line goes nowhere; the fuzzer's own reports keep standard error.
    static const int saved_stderr = dup(2), null_fd = open("/dev/null", O_WRONLY);
    std::fflush(stderr);
    dup2(null_fd, 2);
    const int result = dual_iso_preview(&hdr, frame.data(), bytes);
    dup2(saved_stderr, 2);
    if (result == 0) {
        if (frame != before || std::memcmp(&hdr, &hdr_before, sizeof hdr) != 0) std::abort();
    } else {
        for (uint16_t v : frame)
            if (v % 4 != 0 && v != 65535) std::abort();
        if (hdr.rawi.raw_info.black_level != 4 * hdr_before.rawi.raw_info.black_level) std::abort();
    }
    return 0;
}
