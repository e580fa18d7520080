// The fixed-pattern-noise removal written out literally, single-threaded, with
// a fresh selection for every window: the reference the pooled, sliding-window
// version must match byte for byte.
#pragma once
#include <cstdint>

namespace corvex::test {

void reference_remove_pattern_noise(uint16_t* frame, int width, int height, int white_level);
// One column pass, as the reference takes it (planes of W/2 x H/2).
void reference_pattern_noise_pass(uint16_t* image, int W, int H, int white_level);

}  // namespace corvex::test
