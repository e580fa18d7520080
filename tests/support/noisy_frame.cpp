/*
 * Makes synthetic sensor frames, row by row in 16-bit samples, and plants defective pixels in
 * them. noisy_frame gives a plain ramp with constant noise at a chosen bit depth; scene_frame adds
 * patches, a colour pattern and noise that grows with the signal, at 14 bits. plant_defects then
 * alters a 14-bit frame in place. Each call seeds its own generator, so the order of the random
 * draws is part of the result.
 */
#include "support/noisy_frame.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace corvex::test {

std::vector<uint16_t> noisy_frame(int w, int h, int bpp, double sigma, uint32_t seed) {
    std::mt19937 rng(seed);
    // Levels are written for 14 bits and scaled: at 12 bits the factor is 0.25, so 2048 becomes
    // 512.
    const double scale = std::ldexp(1.0, bpp - 14);
    std::normal_distribution<double> noise(0.0, sigma * scale);
    const double top = std::ldexp(1.0, bpp) - 1;
    std::vector<uint16_t> v(size_t(w) * size_t(h));
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const double base = (2048 + 7000.0 * (double(c) / w + double(r) / h)) * scale;
            // Clamped before the cast, because converting an out-of-range double to uint16_t is
            // undefined.
            v[size_t(r) * w + c] = uint16_t(std::clamp(std::round(base + noise(rng)), 0.0, top));
        }
    return v;
}

}  // namespace corvex::test

namespace corvex::test {

std::vector<uint16_t> scene_frame(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    struct patch {
        int x0, y0, x1, y1;
        double gain;
    };
    std::vector<patch> patches;
    std::uniform_int_distribution<int> px(0, w > 1 ? w - 1 : 0), py(0, h > 1 ? h - 1 : 0);
    // At least 4 patches; 640 x 512 gives 4 + 10 * 8 / 8 = 14.
    const int patch_count = 4 + (w / 64) * (h / 64) / 8;
    for (int i = 0; i < patch_count; i++) {
        int x = px(rng), y = py(rng);
        int pw = 1 + w / 10, ph = 1 + h / 10;
        // Every fourth patch a highlight that clips, the others edges of both signs.
        double gain = i % 4 == 3 ? 100.0 : i % 2 ? 2.5 : 0.35;
        patches.push_back({x, y, x + pw, y + ph, gain});
    }
    static const double colour[2][2] = {{0.55, 1.0}, {1.0, 0.75}};  // RGGB
    std::vector<uint16_t> v(size_t(w) * size_t(h));
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            double level = 30.0 + 5000.0 * (double(c) / w + double(r) / h);
            for (const patch& p : patches)
                if (c >= p.x0 && c < p.x1 && r >= p.y0 && r < p.y1) level *= p.gain;
            level *= colour[r & 1][c & 1];
            // Read noise plus shot noise.
            const double sigma = std::sqrt(20.0 * 20.0 + level * 2.0);
            const double s = 2048.0 + level + sigma * unit(rng);
            v[size_t(r) * w + c] = uint16_t(std::clamp(std::round(s), 0.0, 16383.0));
        }
    return v;
}

void plant_defects(std::vector<uint16_t>& frame, int w, int h, int per_million, uint32_t seed) {
    std::mt19937 rng(seed);
    // 64-bit arithmetic keeps the product from overflowing, and the 1 added ensures a round even
    // in tiny frames.
    const int64_t count = int64_t(w) * h * per_million / 1000000 + 1;
    std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1);
    for (int64_t i = 0; i < count; i++) {
        uint16_t& hot = frame[size_t(py(rng)) * w + px(rng)];
        // A sample of 3000 becomes 2048 + 952 * 6 + 400 = 8160.
        hot = uint16_t(std::min(16383, 2048 + (hot > 2048 ? hot - 2048 : 1) * 6 + 400));
        frame[size_t(py(rng)) * w + px(rng)] = uint16_t(rng() % 1500);
        // A red or blue four times as far above black as its cell's colour.
        const int x = px(rng) & ~1, y = py(rng) & ~1;
        // Picks the even-even or odd-odd corner of the cell, held inside the frame at odd sizes.
        const size_t at = rng() % 2 ? size_t(y) * w + x : size_t(y + 1 < h ? y + 1 : y) * w + (x + 1 < w ? x + 1 : x);
        frame[at] = uint16_t(std::min(16383, 2048 + std::max(0, frame[at] - 2048) * 4 + 200));
    }
}

}  // namespace corvex::test
