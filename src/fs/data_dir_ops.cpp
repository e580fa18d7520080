// Operations that act on a clip's data directory: files and folders users
// create inside a clip directory are stored beside the container.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fs_operations.h"
#include "fs/fs_operations_internal.h"
#include "fs/path_mapping.h"

using namespace corvex_ops;

namespace {

int minus_errno_or(int r) { return r == 0 ? 0 : -errno; }

bool names_clip_directory(const char* path) { return krx_of(path).match == KRX_MATCH_SELF; }

// The first step of making a new entry in a clip directory: its clip's data
// directory, made when missing; 0 or the negated error its creation met. A
// clip directory's own name is no entry of its data directory: making it
// would answer with an error and leave a data directory behind, for a clip
// that may not exist.
int make_room_for(const char* path, const krd_of& d) {
    if (names_clip_directory(path)) {
        krx_of x(path);
        struct stat st;
        return x.ok && stat(x.get(), &st) == 0 ? -EEXIST : -ENOENT;
    }
    if (!d.ok) return -ENOENT;
    return -ensure_krd_dir(d.get());
}

}  // namespace

int corvex_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    fi->fh = NO_DESCRIPTOR;
    if (refused_for_data(path) || is_clip_own_file(path)) return -ENOENT;
    krd_of d(path);
    if (int r = make_room_for(path, d); r != 0) return r;
    int fd = open(d.get(), data_file_flags(fi->flags), mode);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}

int corvex_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    if (refused_for_data(path)) return -ENOENT;
    int fd = descriptor_of(fi);
    if (fd < 0) return -ENOENT;
    // Positional, with 64-bit offsets: several worker threads share one
    // descriptor, so a seek-then-write would land bytes in the wrong place.
    ssize_t n = pwrite(fd, buf, size, offset);
    if (n < 0) return -errno;
    return int(n);
}

int corvex_mkdir(const char* path, mode_t mode) {
    if (is_clip_own_file(path)) return -ENOENT;
    krd_of d(path);
    if (int r = make_room_for(path, d); r != 0) return r;
    return minus_errno_or(mkdir(d.get(), mode));
}

int corvex_rmdir(const char* path) {
    krd_of d(path);
    if (!d.ok) return -ENOENT;
    return minus_errno_or(rmdir(d.get()));
}

int corvex_rename(const char* from, const char* to) {
    // A clip's own files cannot move, and nothing may take their names.
    if (is_clip_own_file(from) || is_clip_own_file(to)) return -ENOENT;
    // Nor can a clip directory: its container stays where it is, and moving
    // only the data directory would take the user's files away from the clip
    // (to a name nothing lists) while the move was reported done.
    if (names_clip_directory(from) || names_clip_directory(to)) return -ENOENT;
    krd_of f(from);
    if (!f.ok) return -ENOENT;
    krd_of t(to);
    if (!t.ok) return -ENOENT;
    // The target's data directory is not created: a move into a clip that has
    // none fails as the file system underneath says.
    return minus_errno_or(rename(f.get(), t.get()));
}

int corvex_truncate(const char* path, off_t size) {
    krd_of d(path);
    if (!d.ok) return -ENOENT;
    if (kind_of(path) != virtual_kind::none) {
        // Produced files keep their bytes; opening one for writing still works.
        krx_match match = krx_of(path).match;
        if (produced_by_name(path, match) || role_by_data_path(match, d) == name_role::produced) return 0;
        // A stored frame or sound cannot be written through the mount, so it
        // must not be emptied either: that is what an overwrite does first.
        if (refused_for_data(path)) return -ENOENT;
    }
    return minus_errno_or(truncate(d.get(), size));
}

int corvex_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    if (refused_for_data(path)) return -ENOENT;
    int fd = fi ? descriptor_of(fi) : -1;
    if (fd < 0) return 0;
    return minus_errno_or(datasync ? fdatasync(fd) : fsync(fd));
}
