#include "fs/settings.h"

corvex_settings_t corvex_settings;

#include <sys/stat.h>

// Taken during static initialisation, before main sets the mask to 0.
static const unsigned g_startup_umask = [] {
    mode_t mask = umask(022);
    umask(mask);
    return unsigned(mask);
}();

unsigned corvex_startup_umask() { return g_startup_umask; }
