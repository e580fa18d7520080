#include "fs/operations_table.h"

#include "fs/guards.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// Exactly the twelve operations are set; an unlink or chmod entry would make
// the kernel send requests that nothing answers as intended.
TEST(OperationsTable, FillsTwelveOperationsAndNothingElse) {
    struct fuse_operations rest = corvex_operations;
    // each through its guard, so a fault inside an operation becomes an error
    EXPECT_EQ(rest.getattr, &corvex_wrap_getattr);
    EXPECT_EQ(rest.mkdir, &corvex_wrap_mkdir);
    EXPECT_EQ(rest.rmdir, &corvex_wrap_rmdir);
    EXPECT_EQ(rest.rename, &corvex_wrap_rename);
    EXPECT_EQ(rest.truncate, &corvex_wrap_truncate);
    EXPECT_EQ(rest.open, &corvex_wrap_open);
    EXPECT_EQ(rest.read, &corvex_wrap_read);
    EXPECT_EQ(rest.write, &corvex_wrap_write);
    EXPECT_EQ(rest.release, &corvex_wrap_release);
    EXPECT_EQ(rest.fsync, &corvex_wrap_fsync);
    EXPECT_EQ(rest.readdir, &corvex_wrap_readdir);
    EXPECT_EQ(rest.create, &corvex_wrap_create);
    rest.getattr = nullptr;
    rest.mkdir = nullptr;
    rest.rmdir = nullptr;
    rest.rename = nullptr;
    rest.truncate = nullptr;
    rest.open = nullptr;
    rest.read = nullptr;
    rest.write = nullptr;
    rest.release = nullptr;
    rest.fsync = nullptr;
    rest.readdir = nullptr;
    rest.create = nullptr;
    EXPECT_EQ(rest.flag_nullpath_ok, 0u);
    EXPECT_EQ(rest.flag_nopath, 0u);
    EXPECT_EQ(rest.flag_utime_omit_ok, 0u);
    EXPECT_EQ(rest.flag_reserved, 0u);
    // Every pointer entry, before and after the flag bits, must now be empty.
    const char* base = reinterpret_cast<const char*>(&rest);
    const std::size_t head = offsetof(struct fuse_operations, bmap) + sizeof rest.bmap;
    const std::size_t tail = offsetof(struct fuse_operations, ioctl);
    const std::string zeros(sizeof rest, '\0');
    EXPECT_EQ(std::memcmp(base, zeros.data(), head), 0);
    EXPECT_EQ(std::memcmp(base + tail, zeros.data(), sizeof rest - tail), 0);
}

}  // namespace
