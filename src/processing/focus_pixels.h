// Focus pixels: sensor positions that carry no image data, listed per camera model
// and raw buffer size in map files "%x_%ix%i.fpm" of the start-up directory, and
// repaired in place from same-colour neighbours on the EV scale.
#pragma once
#include <cstdint>

#include "container/frame_headers.h"
#include "processing/ev_tables.h"

struct focus_pixel {
    int32_t x;  // column in raw buffer coordinates
    int32_t y;  // row
};

struct focus_pixel_map {
    uint32_t camera_model;
    uint32_t raw_width;
    int32_t raw_height;
    uint64_t count;     // points loaded
    uint64_t capacity;  // points the array can hold: 32 first, doubled when full
    focus_pixel* points;
};

// Modes of fix_focus_pixels.
constexpr int FOCUS_PIXELS_FULL = 0;       // the frame producer's repair, when no dual-ISO step made the frame
constexpr int FOCUS_PIXELS_ROWS_ONLY = 1;  // the dual-ISO steps: neighbours along the row only

// Repairs every mapped pixel of the frame (hdr->rawi.width x hdr->rawi.height
// samples) in place, in map-file order, shifted by the frame's pan offsets.
// Frames narrower than 6 samples are left alone.
void fix_focus_pixels(const frame_headers* hdr, uint16_t* frame, int horizontal_only);

// The cached map of the frame's key (camera model, raw width, raw height), loaded
// on the key's first request. Null when the key's file is missing, when the cache
// could not grow, and on later requests of a key whose map has no points. A map
// returned here is complete, never changes and never moves until
// free_focus_pixel_maps.
const focus_pixel_map* find_focus_pixel_map(const frame_headers* hdr);
// Appends the key's record to the cache and reads its file; null when the file
// cannot be opened (the empty record stays as the key's answer).
const focus_pixel_map* load_focus_pixel_maps(uint32_t camera_model, uint32_t raw_width, int32_t raw_height);
// 1 when (x, y) was appended; 0 (with "malloc error\n", and the map emptied) when
// the point array could not grow.
int focus_pixel_map_add(focus_pixel_map* map, int32_t x, int32_t y);
// Frees every map and empties the cache (at exit, once no producer runs).
void free_focus_pixel_maps();

// Directory the map files are read from; null (the default) means the start-up
// directory. For tests and tools that load maps from elsewhere.
void focus_pixels_set_map_dir(const char* dir);
// While set, growing the map cache fails as if memory had run out. For tests of
// that path.
void focus_pixels_fail_cache_growth(bool fail);

// The kernels, each replacing frame[idx] from same-colour neighbours at distance 2,
// the calmer side (smaller gradient between distances 1 and 3) weighing more.
void interpolate_focus_pixel_2d(uint16_t* frame, int64_t idx, int width, raw2ev_view raw2ev, ev2raw_view ev2raw,
                                int black);
void interpolate_focus_pixel_vertical(uint16_t* frame, int64_t idx, int width, raw2ev_view raw2ev,
                                      ev2raw_view ev2raw, int black);
void interpolate_focus_pixel_horizontal(uint16_t* frame, int64_t idx, raw2ev_view raw2ev, ev2raw_view ev2raw,
                                        int black);
