// Raw-like test frames for benchmarks: Gaussian noise on a gradient, the way a
// real frame varies (constant or random frames hide or exaggerate coding costs).
#pragma once
#include <cstdint>
#include <vector>

namespace corvex::test {

// w x h samples of `bpp` bits: black level 2048 (scaled to the depth) plus a
// diagonal gradient over half the range, plus noise of `sigma` (in 14-bit units).
std::vector<uint16_t> noisy_frame(int w, int h, int bpp, double sigma = 60.0, uint32_t seed = 42);

}  // namespace corvex::test
