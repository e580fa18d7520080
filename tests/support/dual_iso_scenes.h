// Scenes for dual-ISO reconstruction tests, to hand to the synthetic writer
// (support/dual_iso_frame.h).
#pragma once
#include <utility>
#include <vector>

#include "support/dual_iso_frame.h"

namespace corvex::test {

// A frame that looks like real footage to the exposure matching: the level
// rises evenly in EV along the diagonal, from 8 to 6000 units above black,
// with texture, so most of it lies in the shadows and mid-tones; the bright
// rows clip in the top 1.5 EV, the dark rows never. Read noise of 1 unit.
// (On the writer's default linear ramp, half of whose pixels are bright, the
// matching's tie rule finds about 2.95 of 3 EV and shifts the shadows by some
// 20 units.)
dual_iso_recipe natural_dual_iso_recipe(int width = 256, int height = 192);

// The same scene with flat square patches (x, y, size, level) laid over it.
struct flat_patch {
    int x, y, size;
    double level;
};
dual_iso_recipe natural_dual_iso_recipe_with_patches(const std::vector<flat_patch>& patches, int width = 256,
                                                 int height = 192);

// The same scene with a square (x, y, size) crossed by a sharp edge that
// moves one column right per row down along its diagonal: `low` left of the
// edge, `high` right of it. With levels above the bright rows' clip (about
// 1619 / 0.6 for red at the defaults) only the dark rows see the edge.
struct slanted_edge {
    int x, y, size;
    double low, high;
};
dual_iso_recipe natural_dual_iso_recipe_with_slanted_edge(const slanted_edge& edge, int width = 256, int height = 192);

// Mean EV distance of a reconstruction (16-bit, on four times the scale) from
// the truth over the pixels within three columns of the edge, eight pixels
// inside the square.
double slanted_edge_error(const dual_iso_frame& truth, const std::vector<uint16_t>& out, const slanted_edge& edge);

}  // namespace corvex::test
