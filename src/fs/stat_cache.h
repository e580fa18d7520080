// Per-clip attributes: the stat record getattr computed for the first frame
// file asked for in a clip answers every frame file of that clip until exit,
// together with the clip's frame count, so that names past the last frame
// stay absent.
#pragma once
#include <sys/stat.h>

#include <cstdint>

// The record stored for the container path, or null. Keys compare byte for
// byte. The record stays valid until stat_cache_free_all; the caller copies it.
// When frame_count is given it receives the count stored with the record.
const struct stat* stat_cache_find(const char* krx_path, uint32_t* frame_count = nullptr);
// Stores a copy of the record and the clip's frame count unless the container
// path is already present. An entry that cannot be allocated is simply not added.
void stat_cache_add(const char* krx_path, const struct stat* record, uint32_t frame_count = UINT32_MAX);
// Frees every entry. Called at exit.
void stat_cache_free_all();
