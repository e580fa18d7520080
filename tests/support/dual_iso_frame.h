// Synthetic dual-ISO frames and clips for tests and benchmarks.
//
// A dual-ISO frame records its rows in pairs at two ISO settings. The writer
// lays a smooth scene with texture over the frame, in Bayer order, and records
// each row at the exposure of its class: a dark row sees the scene as it is, a
// bright row sees it `gain` times brighter; both clip at the white level.
//
//   dual_iso_recipe s;                 // 256 x 192, black 2048, white 15000, gain 8, "BBdd"
//   s.pattern = "dBBd";              // classes of the row phases 0..3
//   s.gbrg = true;                   // the frame starts with a green-blue row
//   s.noise = 4; s.seed = 7;         // Gaussian read noise, reproducible
//   dual_iso_frame f = make_dual_iso_frame(s);
//   // f.samples: the recorded 14-bit frame; f.truth: what a reconstruction should give
//
// The truth of a pixel is 4 x (black + its scene level): the scene on the dark
// rows' scale, with the two extra bits that both dual-ISO reconstructions add.
// Where bright rows clip, the truth is still the scene: the dark rows hold it.
//
// The quick reconstruction matches exposures only while the bright level stays
// below the number of samples it took from one row phase, so it needs frames
// of about 1920 x 720 or more; the default size serves the other steps.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/clip_writer.h"

namespace corvex::test {

struct dual_iso_recipe {
    int width = 256;
    int height = 192;
    int black = 2048;  // 14-bit levels, also written into a clip's RAWI block
    int white = 15000;
    double gain = 8.0;             // bright exposure / dark exposure (8 = 3 EV)
    std::string pattern = "BBdd";  // class of the rows of phase 0..3 (row mod 4): 'B' bright, 'd' dark;
                                   // refused patterns ("BdBd", "dddd", "BBBd") are written just the same
    bool gbrg = false;             // colour order one row down: row 0 is green-blue
    // Channel responses: red and blue differ, so the colour order can be told.
    double red = 0.6, green = 1.0, blue = 0.8;
    // The scene, in 14-bit units above black on the dark scale, before the
    // channel response: a diagonal ramp from `low` to `high` with a texture of
    // relative amplitude `texture` (periods of 16 and 24 pixels). With the
    // defaults the bright rows clip where the scene passes (white - black) / gain.
    double low = 4, high = 1800, texture = 0.15;
    // Replaces the ramp when set (the channel response still applies).
    std::function<double(int x, int y)> scene;
    double noise = 0;   // standard deviation of Gaussian noise, 14-bit units; 0: none
    uint32_t seed = 1;  // of the noise generator (our own, the same on every platform)
};

struct dual_iso_frame {
    int width = 0, height = 0, black = 0, white = 0;
    std::vector<uint16_t> samples;  // the recorded frame, row after row, 14-bit
    std::vector<double> level;      // scene level after the channel response, dark scale, above black
    std::vector<double> truth;      // 4 x (black + level): what a reconstruction should approach
    std::vector<uint8_t> clipped;   // 1 where the recorded sample reached the white level
    int bright[4] = {};             // 1 for the bright row phases (row mod 4)

    size_t at(int x, int y) const { return size_t(y) * size_t(width) + size_t(x); }
    bool bright_row(int y) const { return bright[y & 3] != 0; }
};

dual_iso_frame make_dual_iso_frame(const dual_iso_recipe& recipe);

// Colour of a pixel in the recipe's order: 0 red, 1 green, 2 blue.
int dual_iso_colour(const dual_iso_recipe& recipe, int x, int y);

// The reconstruction's working copy of the frame's raw_format: the whole
// frame is the active area, black and white the recipe's (14-bit).
raw_format dual_iso_working_copy(const dual_iso_frame& frame);

// A clip of `frames` dual-ISO frames (packed 14-bit, the recipe's black and
// white level in the RAWI block, the active area the whole frame). Frame i
// uses seed + i for its noise. The returned clip's frames are the samples.
simple_clip make_dual_iso_clip(const std::string& dir, const std::string& name, const dual_iso_recipe& recipe,
                               int frames = 1);

}  // namespace corvex::test
