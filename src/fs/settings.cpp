#include "fs/settings.h"

corvex_settings_t corvex_settings;
