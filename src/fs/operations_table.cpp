#include "fs/operations_table.h"

#include "fs/guards.h"

namespace {

// Twelve operations, each behind its guard; every other entry stays empty and the flags 0. No unlink:
// files of a clip's data directory cannot be deleted through the mount.
struct fuse_operations make_operations() {
    struct fuse_operations ops = {};
    ops.getattr = corvex_wrap_getattr;
    ops.mkdir = corvex_wrap_mkdir;
    ops.rmdir = corvex_wrap_rmdir;
    ops.rename = corvex_wrap_rename;
    ops.truncate = corvex_wrap_truncate;
    ops.open = corvex_wrap_open;
    ops.read = corvex_wrap_read;
    ops.write = corvex_wrap_write;
    ops.release = corvex_wrap_release;
    ops.fsync = corvex_wrap_fsync;
    ops.readdir = corvex_wrap_readdir;
    ops.create = corvex_wrap_create;
    return ops;
}

}  // namespace

const struct fuse_operations corvex_operations = make_operations();
