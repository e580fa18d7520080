#pragma once

struct krx_clip;

// The clip's debug-log text, joined from its DEBG blocks; malloc'd, caller frees.
char* krx_read_debug_log(const char* path);
// The same from a clip the caller has open.
char* krx_read_debug_log(const krx_clip& clip);
