/*
 * Builds recipes whose scene callbacks stack: the slanted edge wraps the natural scene, which is
 * itself the patch scene with an empty list. slanted_edge_error then scores a reconstruction near
 * that edge against the truth stored in the frame.
 */
#include "support/dual_iso_scenes.h"

#include <algorithm>
#include <cmath>

namespace corvex::test {

dual_iso_recipe natural_dual_iso_recipe(int width, int height) {
    return natural_dual_iso_recipe_with_patches({}, width, height);
}

dual_iso_recipe natural_dual_iso_recipe_with_patches(const std::vector<flat_patch>& patches, int width, int height) {
    dual_iso_recipe s;
    s.width = width;
    s.height = height;
    s.noise = 1;
    s.scene = [patches, width, height](int x, int y) {
        for (const flat_patch& p : patches)
            if (x >= p.x && x < p.x + p.size && y >= p.y && y < p.y + p.size) return p.level;
        const double r = 0.5 * (double(x) / (width - 1) + double(y) / (height - 1));
        const double texture = 1 + 0.15 * std::sin(2 * M_PI * x / 16) * std::sin(2 * M_PI * y / 24);
        // The exponent r runs from 0 to 1 along the diagonal, giving 8 at the start, about 219
        // halfway and 6000 at the end, before texture.
        return 8 * std::pow(750.0, r) * texture;
    };
    return s;
}

dual_iso_recipe natural_dual_iso_recipe_with_slanted_edge(const slanted_edge& e, int width, int height) {
    dual_iso_recipe s = natural_dual_iso_recipe(width, height);
    // Copied before s.scene is replaced, because the new callback still calls the old one outside
    // the square.
    const auto natural = s.scene;
    s.scene = [natural, e](int x, int y) {
        if (x < e.x || x >= e.x + e.size || y < e.y || y >= e.y + e.size) return natural(x, y);
        return x - e.x < y - e.y ? e.low : e.high;
    };
    return s;
}

double slanted_edge_error(const dual_iso_frame& truth, const std::vector<uint16_t>& out, const slanted_edge& e) {
    double sum = 0;
    int count = 0;
    for (int y = e.y + 8; y < e.y + e.size - 8; y++) {
        const int edge_x = e.x + (y - e.y);
        for (int x = std::max(edge_x - 3, e.x + 8); x <= std::min(edge_x + 3, e.x + e.size - 9); x++) {
            const size_t k = truth.at(x, y);
            const double got = out[k] - 4.0 * truth.black, want = truth.truth[k] - 4.0 * truth.black;
            // Twice the true level costs 1 EV; a value at or below black has no finite logarithm
            // and counts as 20.
            sum += got > 0 ? std::fabs(std::log2(got / want)) : 20.0;
            count++;
        }
    }
    return count ? sum / count : 0;
}

}  // namespace corvex::test
