// Producers that fill an empty image-buffer entry: a frame's DNG and a clip's preview GIF.
#pragma once
#include <cstdint>

struct image_buffer;

// For names ending in ".dng": the 64 KiB header area and the corrected samples.
void process_frame(image_buffer* entry);
// For names ending in ".gif": the clip's preview.
void produce_gif_preview(image_buffer* entry);

// True while an enabled step changes a frame's header from its samples
// (deflicker, dual ISO): then only a full production gives the header.
bool frame_header_needs_samples();
// The header area (dng_header_size() bytes at `out`) that process_frame would
// make for the frame file `name` while frame_header_needs_samples() is false,
// built without reading the payload. False when the frame cannot be produced.
bool build_frame_header(const char* name, uint8_t* out);
