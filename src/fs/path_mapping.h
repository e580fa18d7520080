// Mapping of virtual paths to the container files and data directories behind
// them, clip display names, frame numbers and the small string helpers the
// path functions share. Every returned string is malloc'd and owned by the
// caller (free()).
#pragma once
#include <cstring>

struct frame_headers;

// How get_krx_path matched: the path names the clip directory itself (it ends
// in ".KRX" or the name map holds it), or a name directly inside one.
enum krx_match { KRX_NO_MATCH = 0, KRX_MATCH_SELF = 1, KRX_MATCH_PARENT = 2 };

// 1 and a new container path when the path is a clip directory or lies
// directly inside one; 0 and no string otherwise.
int get_krx_path(const char* path, char** krx_path);
// get_krx_path that also tells which rule matched.
krx_match resolve_krx_path(const char* path, char** krx_path);

// 1 and a new path inside the clip's data directory; 0 when the path does not map.
int get_krd_path(char** krd_path, const char* path);
// Data directory of a container: its ".KRX" or ".krx" (exact case) replaced by
// ".KRD"; null for any other ending.
char* get_krd_dir(const char* krx_path);
// Creates the data directory the data path lies in when it does not exist yet.
// 0 when it exists afterwards (or the path lies in none), else the error
// number its creation met.
int ensure_krd_dir(const char* krd_path);

// 1 and a new display name when the path ends in ".KRX" (any case) and its last
// component holds a "."; 0 otherwise.
int get_clip_display_name(const char* krx_path, char** name);
// The display-name rule with frame 0's record already read: the dated form
// when frame0 is given, the plain base name when it is null.
int clip_display_name_from_record(const char* krx_path, const frame_headers* frame0, char** name);

// Frame number of a frame file's name (0 when it has none).
int get_frame_number(const char* path);

// A name beginning with "._" anywhere in the path stands for nothing.
inline bool has_dot_underscore_name(const char* path) { return std::strstr(path, "/._") != nullptr; }

char* join_path(const char* root, const char* relative);
char* concat_string(const char* a, const char* b);
char* concat_string3(const char* a, const char* b, const char* c);
char* copy_string(const char* s);
int ends_with_nocase(const char* s, const char* suffix);
