#pragma once

// The clip's debug-log text, joined from its DEBG blocks; malloc'd, caller frees.
char* krx_read_debug_log(const char* path);
