// Arbitrary frames through pattern-noise removal and the stripe detection and
// application, with the size, levels and frame size taken from the first
// bytes: no read or write outside the frame, frames the correction cannot take
// come back untouched, an odd last column or row is never changed, and stripe
// results stay within the white level and never touch dark samples.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "processing/corrections.h"
#include "support/fuzz_frame.h"

namespace {

void check_pattern_noise(std::vector<uint16_t> frame, int w, int h, int white) {
    const std::vector<uint16_t> before = frame;
    remove_pattern_noise(frame.data(), w, h, white);
    const uint16_t highest = frame.empty() ? 0 : *std::max_element(before.begin(), before.end());
    if (w < 4 || h < 4 || white >= 32768 || highest >= 32768) {
        if (frame != before) std::abort();
        return;
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y) * w + x;
            const bool outside_planes = (w % 2 && x == w - 1) || (h % 2 && y == h - 1);
            if (outside_planes ? frame[i] != before[i] : frame[i] > 32760) std::abort();
        }
}

void check_stripes(std::vector<uint16_t> frame, const frame_headers& hdr) {
    const std::vector<uint16_t> before = frame;
    stripes_record* s = stripes_new("/fuzz/A.KRX");
    if (!s) std::abort();
    stripes_detect(&hdr, s, frame.data());
    stripes_apply(&hdr, s, frame.data(), frame.size());
    const int black = hdr.rawi.raw_info.black_level;
    const int64_t white = std::min(hdr.rawi.raw_info.white_level, 65535);
    for (size_t i = 0; i < frame.size(); i++) {
        if (frame[i] == before[i]) continue;
        if (hdr.rawi.width % 8 || int64_t(before[i]) <= int64_t(black) + 64 || frame[i] > std::max<int64_t>(white, 0))
            std::abort();
    }
    stripes_free_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 15) return 0;
    const int w = data[0] % 70, h = data[1] % 70;
    // Mostly plausible levels, sometimes any 32-bit value.
    const int32_t white = data[2] & 0x80 ? corvex::test::fuzz_int32(data + 3) : (data[3] | data[4] << 8);
    const int32_t black = data[2] & 0x40 ? corvex::test::fuzz_int32(data + 7) : (data[7] | data[8] << 8) % 4096;
    const int32_t frame_size = data[2] & 0x20 ? corvex::test::fuzz_int32(data + 11) : w * h * 14 / 8;
    data += 15;
    size -= 15;

    frame_headers hdr{};
    hdr.rawi.width = uint16_t(w);
    hdr.rawi.height = uint16_t(h);
    hdr.rawi.raw_info.black_level = black;
    hdr.rawi.raw_info.white_level = white;
    hdr.rawi.raw_info.frame_size = frame_size;
    std::vector<uint16_t> frame = corvex::test::fuzz_frame(data, size, size_t(w) * h);
    // The progress line goes nowhere; the fuzzer's own output stays.
    static const int null_fd = open("/dev/null", O_WRONLY);
    static const int stdout_fd = dup(1);
    std::fflush(stdout);
    dup2(null_fd, 1);
    check_pattern_noise(frame, w, h, white);
    std::fflush(stdout);
    dup2(stdout_fd, 1);
    check_stripes(frame, hdr);
    return 0;
}
