// The chunk set's owner and its bounded reader: reads never pass the size a
// file had when it was opened, errors stay with their file, and a set has one
// owner that closes it once.
#include "container/chunk_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/clip_writer.h"
#include "support/operations_helper.h"

using namespace corvex::test;

namespace {

static_assert(!std::is_copy_constructible_v<chunk_set> && !std::is_copy_assignable_v<chunk_set>,
              "a copy would close the files twice");
// Moving hands over open files, so it must not fail halfway.
static_assert(std::is_nothrow_move_constructible_v<chunk_set>);

// A main file and one chunk file of the given sizes, bytes numbered by position.
std::string two_files(const temp_dir& dir, size_t main_size, size_t chunk_size) {
    // The main file counts up from 0 and the chunk file down from 255, so a byte read back shows
    // both its file and its offset. Below 129 bytes each, the two share no value.
    bytes a(main_size), b(chunk_size);
    for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i);
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(~i);
    write_file(dir.file("C.KRX"), a);
    write_file(dir.file("C.K00"), b);
    return dir.file("C.KRX");
}

}  // namespace

TEST(ChunkReader, ReadsStopAtTheSizeTheFileHadWhenOpened) {
    temp_dir dir;
    chunk_set set(two_files(dir, 100, 40).c_str());
    ASSERT_EQ(set.count(), 2u);
    const chunk_reader& r = set.reader();
    // delivered is what available() must report for the full n; the read itself asks for 256 bytes
    // at most.
    struct Case {
        uint32_t file;
        uint64_t offset, n, delivered;
    };
    // The main file has 100 bytes and the chunk file 40. At offset 90 only 10 of 20 bytes are
    // left. UINT64_MAX - 4 plus 8 wraps to 3, so a bound check that adds offset and length would
    // let it pass. Files 2 and 7 are not in the set.
    const Case cases[] = {
        {0, 0, 100, 100}, {0, 90, 20, 10}, {0, 100, 1, 0},        {0, UINT64_MAX - 4, 8, 0},
        {1, 0, 1u << 30, 40}, {1, 39, 2, 1}, {2, 0, 4, 0},        {7, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "file " << c.file << " at " << c.offset << " for " << c.n);
        EXPECT_EQ(r.available(c.file, c.offset, c.n), c.delivered);
        // The cap keeps the request for 1 GiB from allocating that much.
        std::vector<uint8_t> out(size_t(std::min<uint64_t>(c.n, 256)), 0xAA);
        const size_t got = r.read(c.file, c.offset, out.data(), out.size());
        EXPECT_EQ(got, std::min<uint64_t>(c.delivered, out.size()));
        for (size_t i = 0; i < got; i++)
            ASSERT_EQ(out[i], c.file == 0 ? uint8_t(c.offset + i) : uint8_t(~(c.offset + i))) << i;
        // A short read, or one from a file number outside the set, does not count as an error.
        EXPECT_EQ(r.error(c.file), 0);
    }
    // Bytes appended after the open are not read: the size was taken then.
    bytes more(60, 1);
    int fd = ::open(dir.file("C.K00").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), ssize_t(more.size()));
    ::close(fd);
    uint8_t buf[100];
    // The file now has 100 bytes and the buffer has room for them, yet only the first 40 are
    // delivered.
    EXPECT_EQ(r.read(1, 0, buf, sizeof buf), 40u);
}

TEST(ChunkReader, FailedReadIsRememberedForItsFileOnly) {
    temp_dir dir;
    const std::string main = two_files(dir, 64, 0);
    ASSERT_EQ(::unlink(dir.file("C.K00").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("C.K00").c_str(), 0755), 0);  // opens, but its reads fail
    chunk_set set(main.c_str());
    ASSERT_EQ(set.count(), 2u);
    uint8_t buf[16];
    const chunk_reader& r = set.reader();
    EXPECT_EQ(r.read(1, 0, buf, sizeof buf), 0u);
    EXPECT_EQ(r.error(1), EISDIR);
    // The main file must still deliver its bytes after the other file's failure.
    EXPECT_TRUE(r.read_exact(0, 0, buf, sizeof buf));
    EXPECT_EQ(r.error(0), 0);
}

TEST(ChunkSet, OneOwnerClosesTheFilesOnce) {
    temp_dir dir;
    const std::string main = two_files(dir, 10, 10);
    // Taken after the files are written and before the set opens them, so the differences below
    // are the set's own descriptors.
    const int before = open_descriptor_count();
    {
        chunk_set a(main.c_str());
        EXPECT_EQ(open_descriptor_count(), before + 2);
        chunk_set b(std::move(a));
        // A moved-from set is empty, so its destructor has nothing to close; at the end of the
        // scope only c owns the two files.
        EXPECT_FALSE(a);
        ASSERT_TRUE(b);
        chunk_set c;
        c = std::move(b);
        EXPECT_EQ(c.count(), 2u);
        EXPECT_TRUE(c.reader().read_exact(1, 0, std::vector<uint8_t>(10).data(), 10));
        EXPECT_EQ(open_descriptor_count(), before + 2);
    }
    EXPECT_EQ(open_descriptor_count(), before);
    testing::internal::CaptureStderr();
    chunk_set missing(dir.file("none.KRX").c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("load_chunks: fopen("), std::string::npos);
    EXPECT_FALSE(missing);
    // An empty set still has a usable reader, which delivers nothing.
    EXPECT_EQ(missing.reader().read(0, 0, nullptr, 0), 0u);
}

TEST(ClipIdentity, ChangesWhenAFileIsRewrittenGrownAddedOrReplaced) {
    temp_dir dir;
    const std::string main = two_files(dir, 10, 10);
    clip_identity first, same;
    ASSERT_TRUE(clip_identity_of(main.c_str(), &first));
    ASSERT_TRUE(clip_identity_of(main.c_str(), &same));
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first, same);
    EXPECT_EQ(chunk_set(main.c_str()).identity(), first);

    // Compares the identity before and after one change. The calls below build on each other: each
    // starts from the files the one before left behind.
    auto changed = [&](auto&& change) {
        clip_identity before;
        clip_identity_of(main.c_str(), &before);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // timestamps have the clock's granularity
        change();
        clip_identity after;
        clip_identity_of(main.c_str(), &after);
        return after != before;
    };
    EXPECT_TRUE(changed([&] { write_file(dir.file("C.K00"), bytes(10, 3)); }));  // same size, written again
    EXPECT_TRUE(changed([&] { write_file(dir.file("C.K00"), bytes(11, 3)); }));
    // C.K00 exists, so C.K01 continues the set and the identity gains a file.
    EXPECT_TRUE(changed([&] { write_file(dir.file("C.K01"), bytes(1, 3)); }));
    // The new file has the same size and takes over the main file's name by rename, without the
    // old file being written to.
    EXPECT_TRUE(changed([&] {
        write_file(dir.file("new"), bytes(10, 0));
        ::rename(dir.file("new").c_str(), main.c_str());
    }));
    EXPECT_TRUE(changed([&] { ::chmod(main.c_str(), 0600); }));  // a status change alone
    EXPECT_FALSE(clip_identity_of(dir.file("gone.KRX").c_str(), &first));
}
