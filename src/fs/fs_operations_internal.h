// Helpers shared by the read-side and the data-directory operations.
#pragma once
#include <fuse.h>

#include <cstdint>

#include "fs/path_mapping.h"

namespace corvex_ops {

// fh of an open file without a descriptor (every virtual file).
constexpr uint64_t NO_DESCRIPTOR = uint64_t(-1);

enum class virtual_kind { none, dng, wav, gif, log };

// The kind a path's ending names, letters compared without regard to case.
inline virtual_kind kind_of(const char* path) {
    if (ends_with_nocase(path, ".dng")) return virtual_kind::dng;
    if (ends_with_nocase(path, ".wav")) return virtual_kind::wav;
    if (ends_with_nocase(path, ".gif")) return virtual_kind::gif;
    if (ends_with_nocase(path, ".log")) return virtual_kind::log;
    return virtual_kind::none;
}

// Frame files and sounds are never stored in a data directory.
inline bool refused_for_data(const char* path) {
    return ends_with_nocase(path, ".dng") || ends_with_nocase(path, ".wav");
}

inline int descriptor_of(const fuse_file_info* fi) {
    return fi->fh == NO_DESCRIPTOR ? -1 : int(fi->fh);
}

// One of the names a clip lists for its own files, letters in any case: its
// frames ("<clip>_" digits ".dng"), "<clip>.wav", "<clip>.log" and
// "_PREVIEW.gif", directly inside the clip directory. No file of the data
// directory may take such a name, or it could never be reached again.
bool is_clip_own_file(const char* path);

// What a name with a produced file's ending stands for.
enum class name_role { produced, data };
// Directly inside a clip directory: the clip's own files are produced; any
// other such name is the data directory's entry of that name when there is
// one, and the clip's file of its kind when there is none. Below a clip
// directory every name is the data directory's.
name_role role_of(const char* path);

}  // namespace corvex_ops
