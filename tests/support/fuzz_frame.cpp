/*
 * Fills a frame from fuzzer bytes, wrapping each byte offset separately, so an odd size shifts the
 * pairing every round.
 */
#include "support/fuzz_frame.h"

namespace corvex::test {

std::vector<uint16_t> fuzz_frame(const uint8_t* data, size_t size, size_t count) {
    std::vector<uint16_t> frame(count);
    for (size_t i = 0; i < count; i++)
        frame[i] = size >= 2 ? uint16_t(data[(2 * i) % size] | data[(2 * i + 1) % size] << 8) : uint16_t(i * 977);
    return frame;
}

}  // namespace corvex::test
