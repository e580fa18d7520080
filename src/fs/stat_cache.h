// Per-clip attributes: the stat record getattr computed for the first frame
// file asked for in a clip answers every frame file of that clip, together
// with the clip's frame count, so that names past the last frame stay absent.
// A record holds for the identity of the clip's files it was made from: a clip
// grown or replaced since is computed afresh.
#pragma once
#include <sys/stat.h>

#include <cstdint>

#include "container/chunk_set.h"

// The record stored for the container path, or null. Keys compare byte for
// byte. The record stays valid until stat_cache_free_all; the caller copies it.
// When frame_count is given it receives the count stored with the record. When
// identity is given, a record made for other files of the clip is not found.
const struct stat* stat_cache_find(const char* krx_path, uint32_t* frame_count = nullptr,
                                   const clip_identity* identity = nullptr);
// Stores a copy of the record and the clip's frame count unless the container
// path is already present with the same identity. An entry that cannot be
// allocated is simply not added.
void stat_cache_add(const char* krx_path, const struct stat* record, uint32_t frame_count = UINT32_MAX,
                    const clip_identity* identity = nullptr);
// The identity of the clip's files (clip_identity_of), looked at on disk at most
// once a second per clip unless `fresh`: getattr is asked for every frame file
// of a listing, and the kernel keeps attributes for a second anyway.
bool stat_cache_clip_identity(const char* krx_path, bool fresh, clip_identity* out);
// Frees every entry. Called at exit.
void stat_cache_free_all();
