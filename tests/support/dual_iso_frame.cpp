/*
 * Builds dual-ISO test frames whose correct reconstruction is known in advance.
 * make_dual_iso_frame computes a scene level for each pixel, stores it with its scaled truth, then
 * applies gain, noise and clipping to get the recorded sample. The noise generator advances pixel
 * by pixel in row order, so the same recipe and seed repeat the same noise. make_dual_iso_clip
 * passes that frame builder to make_simple_clip as a callback, with a second one that sets the
 * RAWI levels and geometry.
 */
#include "support/dual_iso_frame.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvex::test {
namespace {

// splitmix64: small, fast and the same everywhere (the standard library's
// distributions are not specified bit for bit).
class noise_source {
public:
    explicit noise_source(uint32_t seed) : state_(0x9E3779B97F4A7C15ull * (uint64_t(seed) + 1)) {}
    double uniform() {  // in (0, 1)
        // The added half keeps the result above 0 even when the 53 random bits are all zero, so
        // the logarithm in gaussian() stays finite.
        return (double(next() >> 11) + 0.5) / 9007199254740992.0;
    }
    // Box-Muller; the second value of each pair is dropped, for simplicity.
    double gaussian() {
        double r = std::sqrt(-2.0 * std::log(uniform()));
        return r * std::cos(6.283185307179586 * uniform());
    }

private:
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t state_;
};

}  // namespace

int dual_iso_colour(const dual_iso_recipe& recipe, int x, int y) {
    // Counting rows from one swaps the two row kinds, so row 0 becomes green-blue and row 1
    // red-green.
    const int row = recipe.gbrg ? y + 1 : y;
    if ((row & 1) == 0) return (x & 1) == 0 ? 0 : 1;
    return (x & 1) == 0 ? 1 : 2;
}

dual_iso_frame make_dual_iso_frame(const dual_iso_recipe& s) {
    if (s.width < 1 || s.height < 1 || s.pattern.size() != 4)
        throw std::invalid_argument("make_dual_iso_frame: bad size or pattern");
    dual_iso_frame f;
    f.width = s.width;
    f.height = s.height;
    f.black = s.black;
    f.white = s.white;
    for (int p = 0; p < 4; p++) f.bright[p] = s.pattern[size_t(p)] == 'B';
    const size_t n = size_t(s.width) * size_t(s.height);
    f.samples.resize(n);
    f.level.resize(n);
    f.truth.resize(n);
    f.clipped.resize(n);

    const double response[3] = {s.red, s.green, s.blue};
    const double two_pi = 6.283185307179586;
    noise_source rng(s.seed);
    for (int y = 0; y < s.height; y++) {
        for (int x = 0; x < s.width; x++) {
            double base;
            if (s.scene) {
                base = s.scene(x, y);
            } else {
                double ramp = 0.5 * (double(x) / std::max(1, s.width - 1) + double(y) / std::max(1, s.height - 1));
                double tex = 1 + s.texture * std::sin(two_pi * x / 16.0) * std::sin(two_pi * y / 24.0);
                base = (s.low + (s.high - s.low) * ramp) * tex;
            }
            const size_t i = f.at(x, y);
            // Taken before the gain, so level and truth do not depend on the row's class. At x = y
            // = 0 with the defaults it is 4 * 0.6 = 2.4: truth is 4 * 2050.4 = 8201.6, and the
            // bright row records 2048 + 2.4 * 8 = 2067.2, rounded to 2067.
            const double level = std::max(0.0, base * response[dual_iso_colour(s, x, y)]);
            f.level[i] = level;
            f.truth[i] = 4.0 * (s.black + level);
            double v = s.black + level * (f.bright_row(y) ? s.gain : 1.0);
            if (s.noise > 0) v += s.noise * rng.gaussian();
            // Tested after the noise is added, so near the white level noise alone can decide
            // whether a sample counts as clipped.
            if (v >= s.white) {
                v = s.white;
                f.clipped[i] = 1;
            }
            f.samples[i] = uint16_t(std::clamp(std::lround(v), 0l, 16383l));
        }
    }
    return f;
}

raw_format dual_iso_working_copy(const dual_iso_frame& f) {
    raw_format g{};
    // The pitch equals the width here, whereas the clip's RAWI block gets the bytes of a packed
    // 14-bit row, 448 for a width of 256.
    g.raw_width = g.pitch = g.active_right = f.width;
    g.raw_height = g.active_bottom = f.height;
    g.bits_per_pixel = 14;
    g.black_level = f.black;
    g.white_level = f.white;
    return g;
}

simple_clip make_dual_iso_clip(const std::string& dir, const std::string& name, const dual_iso_recipe& recipe,
                               int frames) {
    simple_clip_options o;
    o.frames = frames;
    o.width = uint16_t(recipe.width);
    o.height = uint16_t(recipe.height);
    o.bpp = 14;
    o.audio = false;
    o.frame_source = [recipe](int i) {
        dual_iso_recipe s = recipe;
        s.seed = recipe.seed + uint32_t(i);
        return make_dual_iso_frame(s).samples;
    };
    o.edit_rawi = [recipe](rawi_block& r) {
        raw_format& f = r.raw_info;
        f.raw_width = recipe.width;
        f.raw_height = recipe.height;
        f.pitch = recipe.width * 14 / 8;
        f.black_level = recipe.black;
        f.white_level = recipe.white;
        f.active_top = 0;
        f.active_left = 0;
        f.active_bottom = recipe.height;
        f.active_right = recipe.width;
    };
    return make_simple_clip(dir, name, o);
}

}  // namespace corvex::test
