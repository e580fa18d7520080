#include "support/dual_iso_scenes.h"

#include <cmath>

namespace corvex::test {

dual_iso_spec natural_dual_iso_spec(int width, int height) {
    return natural_dual_iso_spec_with_patches({}, width, height);
}

dual_iso_spec natural_dual_iso_spec_with_patches(const std::vector<flat_patch>& patches, int width, int height) {
    dual_iso_spec s;
    s.width = width;
    s.height = height;
    s.noise = 1;
    s.scene = [patches, width, height](int x, int y) {
        for (const flat_patch& p : patches)
            if (x >= p.x && x < p.x + p.size && y >= p.y && y < p.y + p.size) return p.level;
        const double r = 0.5 * (double(x) / (width - 1) + double(y) / (height - 1));
        const double texture = 1 + 0.15 * std::sin(2 * M_PI * x / 16) * std::sin(2 * M_PI * y / 24);
        return 8 * std::pow(750.0, r) * texture;
    };
    return s;
}

}  // namespace corvex::test
