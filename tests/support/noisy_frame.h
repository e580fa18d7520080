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

namespace corvex::test {

// A 14-bit RGGB scene (black level 2048) for the pixel corrections: a noisy
// gradient with red, greens and blue at their own levels, sharp-edged patches
// brighter and darker than their surroundings, and clipped highlights.
std::vector<uint16_t> scene_frame(int w, int h, uint32_t seed = 7);

// Plants, at random positions, about `per_million` each of hot pixels (several
// EV above their surroundings), cold pixels (far below black) and cells whose red
// or blue stands far from the colour around them.
void plant_defects(std::vector<uint16_t>& frame, int w, int h, int per_million, uint32_t seed = 11);

}  // namespace corvex::test
