#include "fs/startup_hooks.h"

#include "processing/corrections.h"
#include "processing/ev_tables.h"
#include "processing/focus_pixels.h"

// Built here, while only the main thread runs; afterwards the tables are only read.
void corvex_hook_build_ev_tables() {
    get_raw2ev_lut_double(0);
    get_raw2ev_lut(0);
    get_ev2raw_lut();
}

void corvex_hook_stripes_free_all() { stripes_free_all(); }

void corvex_hook_free_focus_pixel_maps() { free_focus_pixel_maps(); }
