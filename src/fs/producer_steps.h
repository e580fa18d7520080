// The calls the producers make on a frame once its record is read, in one
// table: process_frame_using and produce_gif_preview_using run the producers
// with another table, so tests can watch the order of the steps, the
// arguments they get and what their results change.
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/frame_headers.h"

struct image_buffer;
struct krx_clip;
struct stripes_record;

struct producer_steps {
    uint64_t (*get_image_data)(const frame_headers* record, FILE* file, void* dest, uint64_t size);
    void (*compute_deflicker_exposure)(frame_headers* record, int target, const uint16_t* frame, uint64_t size);
    uint64_t (*build_dng_header)(frame_headers* record, uint8_t* out, uint64_t size, double fps, const char* reel);
    void (*fix_bad_pixels)(frame_headers* record, uint16_t* frame, int aggressive);
    void (*remove_pattern_noise)(uint16_t* frame, int width, int height, int white_level);
    int (*dual_iso_preview)(frame_headers* record, uint16_t* frame, uint64_t size);
    int (*dual_iso_full)(frame_headers* record, uint16_t* frame, int method, int fullres, int alias_map,
                         int chroma_smooth);
    void (*fix_focus_pixels)(const frame_headers* record, uint16_t* frame, int horizontal_only);
    void (*apply_chroma_smoothing)(frame_headers* record, uint16_t* frame, int method);
    stripes_record* (*stripes_find)(const char* krx_path);
    stripes_record* (*stripes_new)(const char* krx_path);
    void (*stripes_detect)(const frame_headers* record, stripes_record* s, const uint16_t* frame);
    void (*stripes_apply)(const frame_headers* record, stripes_record* s, uint16_t* frame, uint64_t samples);
    uint64_t (*write_preview_gif)(krx_clip& clip, uint8_t* out, uint64_t size);
};

// The real decoder, writers and corrections.
extern const producer_steps default_producer_steps;

void process_frame_using(image_buffer* entry, const producer_steps& steps);
bool build_frame_header_using(const char* name, uint8_t* out, const producer_steps& steps);
void produce_gif_preview_using(image_buffer* entry, const producer_steps& steps);
