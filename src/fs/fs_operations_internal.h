// Helpers shared by the read-side and the data-directory operations.
#pragma once
#include <fuse.h>

#include <cstdint>
#include <cstring>

#include "fs/path_mapping.h"

namespace corvex_ops {

// fh of an open file without a descriptor (every virtual file).
constexpr uint64_t NO_DESCRIPTOR = uint64_t(-1);

inline bool has_dot_underscore_name(const char* path) { return std::strstr(path, "/._") != nullptr; }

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

}  // namespace corvex_ops
