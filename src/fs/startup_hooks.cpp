#include "fs/startup_hooks.h"

// get_raw2ev_lut_double(0), get_raw2ev_lut(0), get_ev2raw_lut(), in this order.
void corvex_hook_build_ev_tables() {}

// webgui_start(&corvex_settings).
void corvex_hook_webgui_start() {}

// webgui_stop().
void corvex_hook_webgui_stop() {}

// stripes_free_all().
void corvex_hook_stripes_free_all() {}

// free_focus_pixel_maps().
void corvex_hook_free_focus_pixel_maps() {}
