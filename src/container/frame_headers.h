// The frame-header record: every block that holds for one video frame.
#pragma once
#include <cstdint>

#include "container/krx_blocks.h"

struct krx_clip;

struct frame_headers {
    uint32_t file_number;  // chunk-set position of the file holding the frame's VIDF block
    uint64_t position;     // offset of that block in its file
    vidf_block vidf;
    krxi_block krxi;
    rtci_block rtci;
    idnt_block idnt;
    rawi_block rawi;
    expo_block expo;
    lens_block lens;
    wbal_block wbal;
};

// 1 when frame `frame` (index order, from 0) was found and a complete RAWI block
// precedes it; 0 otherwise. The record is untouched when the chunk set does not open.
int krx_get_frame_headers(const char* path, int frame, frame_headers* record);
// The same walk over a clip the caller has open (its chunk set and index); 0 with
// the record untouched when the set is not open, 0 with it zeroed when there is no index.
int krx_get_frame_headers(const krx_clip& clip, int frame, frame_headers* record);
