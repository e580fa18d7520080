// Arbitrary frames through deflicker, bad pixels and chroma smoothing, with the
// size, black level, bit depth, target and method taken from the first bytes:
// no read or write outside the frame or the tables, deflicker never writes a
// sample, and chroma smoothing never writes a green.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "processing/corrections.h"
#include "support/fuzz_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13) return 0;
    const int w = data[0] % 40, h = data[1] % 40;
    // Mostly plausible black levels, sometimes any 32-bit value.
    const int32_t black = data[2] & 0x80 ? corvex::test::fuzz_int32(data + 3) : (data[3] | data[4] << 8) % 20000;
    const int bits = data[7] % 40;
    const int32_t target = corvex::test::fuzz_int32(data + 8);
    static const int methods[] = {2, 3, 5, 4};
    const int method = methods[data[12] % 4];
    const int aggressive = data[12] >> 7;
    data += 13;
    size -= 13;

    frame_headers hdr{};
    hdr.rawi.width = uint16_t(w);
    hdr.rawi.height = uint16_t(h);
    hdr.rawi.raw_info.black_level = black;
    hdr.rawi.raw_info.bits_per_pixel = bits;
    std::vector<uint16_t> frame = corvex::test::fuzz_frame(data, size, size_t(w) * h);
    // The table's and the method's lines go nowhere; the fuzzer's own stay.
    static const int null_fd = open("/dev/null", O_WRONLY);
    static const int stderr_fd = dup(2);
    std::fflush(stderr);
    dup2(null_fd, 2);

    const std::vector<uint16_t> before = frame;
    compute_deflicker_exposure(&hdr, target, frame.data(), frame.size() * 2);
    if (frame != before || hdr.rawi.raw_info.exposure_bias_den != 10000) std::abort();
    fix_bad_pixels(&hdr, frame.data(), aggressive);
    const std::vector<uint16_t> repaired = frame;
    apply_chroma_smoothing(&hdr, frame.data(), method);
    std::fflush(stderr);
    dup2(stderr_fd, 2);
    for (int y = 0; y < h; y++)
        for (int x = (y + 1) % 2; x < w; x += 2)
            if (frame[size_t(y) * w + x] != repaired[size_t(y) * w + x]) std::abort();
    return 0;
}
