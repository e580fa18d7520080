// Lossless JPEG decoder under arbitrary input. The first byte picks a mode:
// raw bytes as the stream; a round trip of an image built from the input through
// the test encoder (must decode exactly); or such a stream with bytes overwritten.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/lossless_jpeg.h"
#include "support/lj92_encoder.h"

namespace {

// Decodes when the claimed image is small; returns the code (or 1 when not tried).
int decode(const uint8_t* data, size_t size, std::vector<uint16_t>* out) {
    lj92_decoder* d = nullptr;
    int x = 0, y = 0, p = 0;
    int rc = lj92_decoder_open(&d, data, int(size), &x, &y, &p);
    if (rc != LJ92_OK) return rc;
    rc = 1;
    // A few bytes can claim a 65535 x 8192 image; keep the output small.
    if (int64_t(x) * y <= (int64_t(1) << 20)) {
        // Exactly x * y samples, so ASan sees any write past the image.
        out->assign(size_t(x) * size_t(y), 0);
        rc = lj92_decode_scan(d, out->empty() ? nullptr : out->data());
    }
    lj92_decoder_close(d);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint16_t> out;
    if (size < 6 || data[0] % 3 == 0) {
        decode(data + (size > 0), size - (size > 0), &out);
        return 0;
    }
    const int precision = 1 + data[1] % 16, predictor = data[2] % 8;
    const int x = 1 + data[3] % 64, y = data[4] % 64;
    const uint8_t* rest = data + 5;
    const size_t rest_size = size - 5;
    std::vector<uint16_t> image(size_t(x) * size_t(y));
    for (size_t i = 0; i < image.size(); i++) {
        const size_t j = (2 * i) % rest_size;
        image[i] = uint16_t(((rest[j] << 8) | rest[(j + 1) % rest_size]) & ((1u << precision) - 1));
    }
    std::vector<uint8_t> stream = lj92_encode(image.data(), x, y, precision, predictor);
    if (data[0] % 3 == 1) {
        // The end checks may give up on a valid stream whose last codes are short (the
        // look-ahead passes the end first), but a reported success must be exact.
        if (decode(stream.data(), stream.size(), &out) == LJ92_OK && out != image) __builtin_trap();
        return 0;
    }
    for (size_t k = 0; k + 2 < rest_size; k += 3)
        stream[((rest[k] << 8) | rest[k + 1]) % stream.size()] = rest[k + 2];
    decode(stream.data(), stream.size(), &out);
    return 0;
}
