// The web hooks of main live in the web layer: the file-system layer that
// declares them sits below it and cannot call up.
#include "fs/startup_hooks.h"

#include "common/settings.h"
#include "webgui/webgui.h"

void corvex_hook_webgui_start() { webgui_start(&corvex_settings); }

void corvex_hook_webgui_stop() { webgui_stop(); }
