// Matching of the two exposures of a dual-ISO frame: the gain and offset that
// bring the bright rows onto the dark rows' scale, estimated from nearby pixel
// pairs of the 20-bit working frame.
#pragma once
#include <cstdint>

#include "container/krx_blocks.h"

// Gains tried by the matching: 2^-s for s = 0, 0.002, ... below 6.
constexpr int GAIN_STEPS = 3001;

// Working memory of one matching, sized for a frame of W x H: the sample
// images of the sampled positions (every third row and column), the list of
// bright samples, the pair lists and the hit count of every gain. The reconstruction driver allocates it
// with the rest of its images, before anything changes.
struct exposure_match_scratch {
    int32_t* dark_samples;   // sampled positions, row order
    int32_t* bright_samples;
    int32_t* list;           // room for list_capacity values
    int32_t* pair_dark;      // room for pair_capacity pairs
    int32_t* pair_bright;
    int32_t* hits;           // GAIN_STEPS counts
    int64_t positions;       // room in each sample image
    int64_t list_capacity;
    int64_t pair_capacity;
};

// Element counts of the scratch arrays for a frame of W x H (W, H > 0); every
// product is 64-bit.
struct exposure_match_sizes {
    int64_t positions;
    int64_t list_capacity;
    int64_t pair_capacity;
};
exposure_match_sizes exposure_match_scratch_sizes(int width, int height);

// True when an exposure ratio shows two exposures: 1.2 or more, and finite.
bool exposure_ratio_accepted(double ratio);

// Rescales the working frame in place (bright rows by the gain around black,
// the offset shared between both classes) and prints "ISO difference  : ..." and
// "Black delta     : ..." on standard output. bright_clip holds the bright rows'
// white level (20-bit) on entry and their clip level on the matched scale on
// return, whatever the result. Result 1 with iso_difference set; 0 after
// "Doesn't look like interlaced ISO\n" (iso_difference untouched, the frame
// already rescaled). Uses scratch when given (sized by
// exposure_match_scratch_sizes), else allocates its own; 0 without a line when
// that allocation fails.
int dual_iso_exposure_match(raw_format geometry, int32_t* working_frame, double* iso_difference, int* bright_clip,
                            const int* flags, const exposure_match_scratch* scratch = nullptr);
