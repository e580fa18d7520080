// Producers that fill an empty image-buffer entry: a frame's DNG and a clip's preview GIF.
#pragma once

struct image_buffer;

// For names ending in ".dng": the 64 KiB header area and the corrected samples.
void process_frame(image_buffer* entry);
// For names ending in ".gif": the clip's preview.
void produce_gif_preview(image_buffer* entry);
