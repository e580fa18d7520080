// Start-up and shut-down steps of main that belong to other modules. Each hook
// is one call into its module; until that module exists the hook does nothing.
#pragma once

// Builds the raw-to-EV and EV-to-raw tables while only the main thread runs.
void corvex_hook_build_ev_tables();
// Starts the web interface thread on the settings record. This hook and the
// next are defined by the web layer (src/webgui/startup_hooks.cpp), which is
// above this one.
void corvex_hook_webgui_start();
// Stops the web thread, waits for it, frees the page template and script texts.
void corvex_hook_webgui_stop();
// Frees the vertical-stripe records.
void corvex_hook_stripes_free_all();
// Frees the loaded focus-pixel maps.
void corvex_hook_free_focus_pixel_maps();
