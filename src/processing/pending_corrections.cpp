// Corrections whose algorithms are not built yet: each leaves the frame and its
// record unchanged, so enabling one serves the uncorrected frame.
#include "processing/corrections.h"


struct stripes_record {};
static stripes_record g_unused_stripes;
stripes_record* stripes_find(const char*) { return &g_unused_stripes; }
stripes_record* stripes_new(const char*) { return &g_unused_stripes; }
void stripes_detect(const frame_headers*, stripes_record*, const uint16_t*) {}
void stripes_apply(const frame_headers*, stripes_record*, uint16_t*, uint64_t) {}
void stripes_free_all() {}
