// Opens and decodes arbitrary bytes as a lossless JPEG stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/lossless_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lj92_decoder* d = nullptr;
    int x = 0, y = 0, p = 0;
    if (lj92_decoder_open(&d, data, int(size), &x, &y, &p) != LJ92_OK) return 0;
    // A few bytes can claim a 65535 x 8192 image; keep the output small.
    if (int64_t(x) * y <= (int64_t(1) << 20)) {
        // Exactly x * y samples, so ASan sees any write past the image.
        std::vector<uint16_t> out(size_t(x) * size_t(y));
        lj92_decode_scan(d, out.empty() ? nullptr : out.data());
    }
    lj92_decoder_close(d);
    return 0;
}
