// Per-clip attributes: the stat record getattr computed for the first frame
// file asked for in a clip answers every frame file of that clip until exit.
#pragma once
#include <sys/stat.h>

// The record stored for the container path, or null. Keys compare byte for
// byte. The record stays valid until stat_cache_free_all; the caller copies it.
const struct stat* stat_cache_find(const char* krx_path);
// Stores a copy of the record unless the container path is already present.
// An entry that cannot be allocated is simply not added.
void stat_cache_add(const char* krx_path, const struct stat* record);
// Frees every entry. Called at exit.
void stat_cache_free_all();
