#include "support/noisy_frame.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace corvex::test {

std::vector<uint16_t> noisy_frame(int w, int h, int bpp, double sigma, uint32_t seed) {
    std::mt19937 rng(seed);
    const double scale = std::ldexp(1.0, bpp - 14);
    std::normal_distribution<double> noise(0.0, sigma * scale);
    const double top = std::ldexp(1.0, bpp) - 1;
    std::vector<uint16_t> v(size_t(w) * size_t(h));
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const double base = (2048 + 7000.0 * (double(c) / w + double(r) / h)) * scale;
            v[size_t(r) * w + c] = uint16_t(std::clamp(std::round(base + noise(rng)), 0.0, top));
        }
    return v;
}

}  // namespace corvex::test
