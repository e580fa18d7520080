// Helpers shared by the read-side and the data-directory operations.
#pragma once
#include <fcntl.h>
#include <fuse.h>

#include <cstdint>

#include "common/fault_cleanup.h"
#include "common/malloc_ptr.h"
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

// A path function's result, owned for the call (and freed after a fault).
struct mapped_path {
    fault_guarded_block block;
    bool ok = false;
    const char* get() const { return block.text(); }
    void take(char* p, bool mapped) {
        block.reset(p);
        ok = mapped && p != nullptr;
    }
};

// The container a path names or lies directly in, and how it matched.
struct krx_of : mapped_path {
    krx_match match = KRX_NO_MATCH;
    explicit krx_of(const char* path) {
        char* x = nullptr;
        match = resolve_krx_path(path, &x);
        take(x, match != KRX_NO_MATCH);
    }
};

// The data path of a virtual path.
struct krd_of : mapped_path {
    explicit krd_of(const char* path) {
        char* d = nullptr;
        bool m = get_krd_path(&d, path) != 0;
        take(d, m);
    }
};

// The open flags for a data-directory file's own descriptor. A direct open of
// the mounted file already bypasses the kernel's cache for it; passed on, the
// flag would make every read and write of the file underneath meet the
// alignment rules of its file system, which the FUSE layer's buffers and the
// caller's offsets need not follow (the calls then fail with EINVAL).
inline int data_file_flags(int flags) { return flags & ~O_DIRECT; }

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
// directory every name is the data directory's. Settled in two steps so that
// a clip's own file never needs its data path:
// true for the names that are produced whatever the data directory holds,
bool produced_by_name(const char* path, krx_match match);
// and the role of any other name, from its data path.
name_role role_by_data_path(krx_match match, const krd_of& d);

}  // namespace corvex_ops
