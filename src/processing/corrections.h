// Raw corrections that the frame producer runs behind their settings.
#pragma once
#include <cstdint>

#include "container/frame_headers.h"

// Only exposure_bias_num and exposure_bias_den change; the numerator is INT32_MIN when target and
// median do not lie on the same side of black.
void compute_deflicker_exposure(frame_headers* hdr, int target, const uint16_t* frame, uint64_t size_in_bytes);
void fix_bad_pixels(frame_headers* hdr, uint16_t* frame, int aggressive);
void remove_pattern_noise(uint16_t* frame, int width, int height, int white_level);
// On 1 both header levels have been multiplied by four, so levels read before the call are stale;
// 0 leaves the frame untouched.
int dual_iso_preview(frame_headers* hdr, uint16_t* frame, uint64_t size_in_bytes);
int dual_iso_full(frame_headers* hdr, uint16_t* frame, int interpolation_method, int fullres, int alias_map,
                  int chroma_smooth);
// method is 2, 3 or 5; other values leave the frame unchanged.
void apply_chroma_smoothing(frame_headers* hdr, uint16_t* frame, int method);

// Per-clip vertical-stripe gains.
struct stripes_record;
stripes_record* stripes_find(const char* path);
stripes_record* stripes_new(const char* path);
void stripes_detect(const frame_headers* hdr, stripes_record* record, const uint16_t* frame);
void stripes_apply(const frame_headers* hdr, stripes_record* record, uint16_t* frame, uint64_t sample_count);
void stripes_free_all();
