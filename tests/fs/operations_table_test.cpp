#include "fs/operations_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// Exactly the twelve operations are set; an unlink or chmod entry would make
// the kernel send requests that nothing answers as intended.
TEST(OperationsTable, FillsTwelveOperationsAndNothingElse) {
    struct fuse_operations rest = corvex_operations;
    EXPECT_NE(rest.getattr, nullptr);
    EXPECT_NE(rest.mkdir, nullptr);
    EXPECT_NE(rest.rmdir, nullptr);
    EXPECT_NE(rest.rename, nullptr);
    EXPECT_NE(rest.truncate, nullptr);
    EXPECT_NE(rest.open, nullptr);
    EXPECT_NE(rest.read, nullptr);
    EXPECT_NE(rest.write, nullptr);
    EXPECT_NE(rest.release, nullptr);
    EXPECT_NE(rest.fsync, nullptr);
    EXPECT_NE(rest.readdir, nullptr);
    EXPECT_NE(rest.create, nullptr);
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
