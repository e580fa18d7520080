#include "fs/operations_table.h"

#include "fs/fs_operations.h"

namespace {

// Twelve operations; every other entry stays empty and the flags 0. No unlink:
// files of a clip's data directory cannot be deleted through the mount.
struct fuse_operations make_operations() {
    struct fuse_operations ops = {};
    ops.getattr = corvex_getattr;
    ops.mkdir = corvex_mkdir;
    ops.rmdir = corvex_rmdir;
    ops.rename = corvex_rename;
    ops.truncate = corvex_truncate;
    ops.open = corvex_open;
    ops.read = corvex_read;
    ops.write = corvex_write;
    ops.release = corvex_release;
    ops.fsync = corvex_fsync;
    ops.readdir = corvex_readdir;
    ops.create = corvex_create;
    return ops;
}

}  // namespace

const struct fuse_operations corvex_operations = make_operations();
