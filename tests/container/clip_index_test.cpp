/*
 * Tests the path from a clip's files to its index and back. load_chunks opens the main file and
 * its numbered chunk files, make_index scans their blocks into an XREF block sorted by timestamp,
 * build_index saves that beside the clip as an IDX file, and load_index reads it back. Clips are
 * written block by block into temporary directories with clip_writer, where file(k) selects the
 * file that later blocks go to. The small owners opened_set and index_ptr close files and free
 * indexes even when an assertion leaves a test early.
 */
#include "container/clip_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "common/settings.h"
#include "support/clip_writer.h"

using namespace corvex::test;
using corvex::put_le16;
using corvex::put_le32;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint64_t kGuid = 0xC0FFEE0012345678ull;

// Headers share kGuid unless told otherwise, because a chunk file whose guid differs from the
// clip's is left out of the index.
krxi_block header(uint16_t file_number, uint64_t guid = kGuid) {
    krxi_block k{};
    k.clip_guid = guid;
    k.file_number = file_number;
    k.fps_numerator = 25;
    k.fps_denominator = 1;
    return k;
}

// Owns what load_chunks returns. After a failed open files is null and the destructor must skip
// close_chunks, which would print a message about faulty parameters and disturb captured output.
struct opened_set {
    FILE** files = nullptr;
    uint32_t count = 0;
    bool complete = true;
    explicit opened_set(const std::string& path) { files = load_chunks(path.c_str(), &count, &complete); }
    ~opened_set() {
        if (files) close_chunks(files, count);
    }
};

// Owns an index block, which is released with free(). Copying is deleted, as two owners would free
// the same block twice.
struct index_ptr {
    uint8_t* p;
    explicit index_ptr(uint8_t* q) : p(q) {}
    ~index_ptr() { std::free(p); }
    index_ptr(const index_ptr&) = delete;
};

// One index entry in comparable form. The type is 1 for a video frame, 2 for audio and 0 for any
// other block; offset is the block's position in its own file.
struct entry {
    uint16_t file;
    uint8_t type;
    uint64_t offset;
    bool operator==(const entry&) const = default;
};

// Lets a failed comparison print readable entries. The cast matters because a uint8_t would be
// printed as a character.
std::ostream& operator<<(std::ostream& os, const entry& e) {
    return os << "{" << e.file << "," << int(e.type) << "," << e.offset << "}";
}

std::vector<entry> entries(const uint8_t* index) {
    std::vector<entry> out;
    // A null index and one without entries both give an empty list, so a test that must tell them
    // apart checks the pointer itself.
    if (!index) return out;
    for (uint32_t i = 0; i < krx_index_entry_count(index); i++) {
        xref_entry x = krx_index_entry(index, i);
        out.push_back({x.file_number, x.entry_type, x.block_offset});
    }
    return out;
}

std::vector<entry> index_of(const std::string& path) {
    opened_set s(path);
    index_ptr idx(make_index(s.files, s.count));
    return entries(idx.p);
}

// Replaces the last three characters only: a001.krx becomes a001.IDX, in upper case whatever the
// clip's own extension looks like.
std::string idx_path(const std::string& krx) { return krx.substr(0, krx.size() - 3) + "IDX"; }

std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no fixed order, so they are sorted before tests compare them with a
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// ---- chunk set ---------------------------------------------------------------

TEST(ChunkSet, StopsAtFirstMissingNumber) {
    temp_dir dir;
    clip_writer w(dir.file("A.KRX"));
    w.add_krxi(header(0));
    w.file(1).add_krxi(header(1));
    w.file(2).add_krxi(header(2));
    w.file(4).add_krxi(header(4));  // A.K03 after the gap at A.K02
    w.write();
    opened_set s(w.main_path());
    ASSERT_NE(s.files, nullptr);
    EXPECT_EQ(s.count, 3u);
    // A gap in the numbers is the normal end of a set, not a failure. The file after it is never
    // reached, and the three before it form a complete set.
    EXPECT_TRUE(s.complete);
    index_ptr idx(make_index(s.files, s.count));
    EXPECT_EQ(entries(idx.p), (std::vector<entry>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
}

TEST(ChunkSet, OnlyTheLastTwoCharactersChange) {
    temp_dir dir;
    clip_writer w(dir.file("clip.krx"));
    w.add_krxi(header(0));
    w.file(1).add_krxi(header(1));
    w.write();
    // The third character from the end keeps its case: krx becomes k00, not K00.
    ASSERT_TRUE(file_exists(dir.file("clip.k00")));
    opened_set s(w.main_path());
    EXPECT_EQ(s.count, 2u);
}

TEST(ChunkSet, HoldsAtMostOneHundredFiles) {
    temp_dir dir;
    clip_writer w(dir.file("B.KRX"));
    w.add_krxi(header(0));
    // file(k) is the chunk numbered k - 1, so these are B.K00 to B.K98. With the main file they
    // make exactly 100.
    for (int k = 1; k <= 99; k++) w.file(k).add_krxi(header(uint16_t(k)));
    w.write();
    write_file(dir.file("B.K99"), encode_krxi(header(100)));  // would be number 101
    opened_set s(w.main_path());
    EXPECT_EQ(s.count, 100u);
    index_ptr idx(make_index(s.files, s.count));
    ASSERT_EQ(krx_index_entry_count(idx.p), 100u);
    EXPECT_EQ(krx_index_entry(idx.p, 99).file_number, 99);
}

TEST(ChunkSet, MissingMainFileFailsWithMessage) {
    temp_dir dir;
    std::string path = dir.file("NONE.KRX");
    // Starts at 7 so that the check for 0 proves load_chunks writes the count even when it fails.
    uint32_t count = 7;
    CaptureStderr();
    FILE** files = load_chunks(path.c_str(), &count);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(files, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(err, "load_chunks: fopen('" + path + "') error: " + std::strerror(ENOENT) + "\n");
}

TEST(ChunkSet, OpenFailureOtherThanAbsenceEndsTheSetAsIncomplete) {
    temp_dir dir;
    clip_writer w(dir.file("L.KRX"));
    w.add_krxi(header(0));
    w.file(1).add_krxi(header(1));
    // This is L.K02. It exists, but the set ends at the link in place of L.K01, so the count stays
    // at 2.
    w.file(3).add_krxi(header(3));
    w.write();
    // a link to itself fails with ELOOP (root passes permission checks)
    ASSERT_EQ(::symlink("L.K01", dir.file("L.K01").c_str()), 0);
    CaptureStderr();
    opened_set s(w.main_path());
    std::string err = GetCapturedStderr();
    EXPECT_EQ(s.count, 2u);
    // Unlike a missing number, a file that is there but does not open makes the set incomplete.
    // Such an index must not be saved.
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(err, "load_chunks: fopen('" + dir.file("L.K01") + "') error: " + std::strerror(ELOOP) + "\n");
}

TEST(ChunkSet, CloseRefusesFaultyParameters) {
    FILE* one[1] = {nullptr};
    struct Case { FILE** files; uint32_t count; };
    // No file list, a count of 0, and one above the limit of 100. The last must be refused before
    // the list is read, since the array has just one element.
    const Case cases[] = {{nullptr, 1}, {one, 0}, {one, 101}};
    for (const Case& c : cases) {
        CaptureStderr();
        close_chunks(c.files, c.count);
        EXPECT_EQ(GetCapturedStderr(), "close_chunks: faulty parameters\n") << c.count;
    }
}

// ---- index builder -------------------------------------------------------------

TEST(MakeIndex, OrdersByTimestampKeepingScanOrderForEqualKeys) {
    temp_dir dir;
    clip_writer w(dir.file("S.KRX"));
    uint64_t m0 = w.add_krxi(header(0));
    uint64_t m1 = w.add_raw_block(krx_fourcc("RAWI"), 16, 500);
    uint64_t m2 = w.add_vidf_packed(300, {1, 2}, 12);
    uint64_t m3 = w.add_vidf_packed(300, {3, 4}, 12);  // equal key, later in the file
    uint64_t m4 = w.add_raw_block(krx_fourcc("DEBG"), 16, 0xFFFFFFFFFFFFFFF0ull);  // unsigned compare
    uint64_t c0 = w.file(1).add_krxi(header(1));
    uint64_t c1 = w.add_vidf_packed(300, {5, 6}, 12);  // equal key, later file
    uint64_t c2 = w.add_audf(200, {0, 0});
    w.write();
    // File headers have key 0 and come first in set order, then audio at 200, the three frames at
    // 300, 500 and the huge key. The frames at 300 keep scan order: both of the main file, then
    // the chunk's. A signed comparison would put the huge key in front.
    std::vector<entry> want = {{0, 0, m0}, {1, 0, c0}, {1, 2, c2}, {0, 1, m2}, {0, 1, m3},
                               {1, 1, c1}, {0, 0, m1}, {0, 0, m4}};
    EXPECT_EQ(index_of(w.main_path()), want);
}

// The order must be the one the format's exchange passes give: a pass swaps
// neighbours whose first key is strictly greater (unsigned), the next pass ends
// at the last swap. Many equal keys, keys of 0 among the file headers and keys
// above 2^63 make any unstable or signed sort show.
TEST(MakeIndex, OrderEqualsTheExchangePassesOnARandomClip) {
    struct rec {
        uint64_t key;
        entry e;
    };
    const uint64_t keys[] = {0, 1, 2, 3, 5, 8, 1ull << 63, ~0ull};
    const uint32_t types[] = {KRX_VIDF, KRX_AUDF, KRX_NULL, krx_fourcc("EXPO"), krx_fourcc("QQQQ")};
    // A fixed seed, used with plain remainders and no distribution object, produces the same clip
    // in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    temp_dir dir;
    clip_writer w(dir.file("O.KRX"));
    std::vector<rec> scan;
    for (int k = 0; k < 6; k++) {
        // A file header is expected with key 0, so it competes with other blocks of key 0; those
        // of an earlier file come before the header of a later one.
        scan.push_back({0, {uint16_t(k), 0, w.file(k).add_krxi(header(uint16_t(k)))}});
        for (int i = 0; i < 150; i++) {
            uint32_t type = types[rng() % 5];
            uint64_t key = keys[rng() % 8];
            uint32_t size = 16 + 4 * (rng() % 3);
            uint64_t at = w.add_raw_block(type, size, key, bytes(size - 16));
            // The block is written but not expected in the index. Its size still counts, as the
            // scan must step over it to find the next block.
            if (type == KRX_NULL) continue;
            scan.push_back({key, {uint16_t(k), uint8_t(type == KRX_VIDF ? 1 : type == KRX_AUDF ? 2 : 0), at}});
        }
    }
    w.write();
    for (size_t end = scan.size(); end > 1;) {
        size_t last = 0;
        for (size_t i = 0; i + 1 < end; i++)
            if (scan[i].key > scan[i + 1].key) {
                std::swap(scan[i], scan[i + 1]);
                last = i + 1;
            }
        // Everything from the last swap on is already in order. A pass without a swap leaves last
        // at 0, which ends the loop.
        end = last;
    }
    std::vector<entry> want;
    for (const rec& r : scan) want.push_back(r.e);
    EXPECT_EQ(index_of(w.main_path()), want);
}

TEST(MakeIndex, NullBlocksAreSkippedAndUnknownTypesIndexedAsOther) {
    temp_dir dir;
    clip_writer w(dir.file("N.KRX"));
    w.add_krxi(header(0));
    w.add_null(40);
    uint64_t unknown = w.add_raw_block(krx_fourcc("ZZZZ"), 20, 5, {1, 2, 3, 4});
    uint64_t xref = w.add_raw_block(KRX_XREF, 24, 6, bytes(8));  // an XREF inside a container is just a block
    w.add_null(16);
    uint64_t vidf = w.add_vidf_packed(7, {1}, 16);
    w.write();
    // The two null blocks leave no entry, yet the blocks after them are found at their right
    // offsets. Unknown and XREF blocks get type 0.
    EXPECT_EQ(index_of(w.main_path()), (std::vector<entry>{{0, 0, 0}, {0, 0, unknown}, {0, 0, xref}, {0, 1, vidf}}));
}

TEST(MakeIndex, BlockSizeLimitsEndTheScanOfThatFileOnly) {
    struct Case {
        uint32_t size;
        bool accepted;
        std::string printed;
    };
    // Sizes from 16, the length of a block head, up to and including 0x40000000 are accepted. Both
    // limits are tried together with the value just outside each.
    const Case cases[] = {
        {15, false, "15"},
        {16, true, ""},
        {0x40000000, true, ""},
        {0x40000001, false, "1073741825"},
        {8, false, "8"},
        {0, false, "0"},
        {0x80000000, false, "-2147483648"},  // printed as a signed size
    };
    for (const Case& c : cases) {
        temp_dir dir;
        clip_writer w(dir.file("Z.KRX"));
        w.add_krxi(header(0));
        uint64_t second = w.add_raw_block(krx_fourcc("EXPO"), 24, 10, bytes(8));
        // Only the 16-byte case is a whole block. The others state their size in the head but
        // bring no body, so the accepted ones above 16 reach past the end of the file. Such a
        // block is still indexed, and the scan of that file finds nothing after it.
        uint64_t third = w.add_raw_block(krx_fourcc("LENS"), c.size, 20, bytes(c.size >= 16 && c.size < 64 ? c.size - 16 : 0));
        w.add_vidf_packed(30, {1}, 16);  // follows the third block only when its size is 16
        w.file(1).add_krxi(header(1));
        uint64_t chunk_vidf = w.add_vidf_packed(40, {1}, 16);
        w.write();
        CaptureStderr();
        std::vector<entry> got = index_of(w.main_path());
        std::string err = GetCapturedStderr();
        // The timestamps 10, 20, 30 and 40 rise in writing order, so optional entries can simply
        // be appended. The chunk's frame is expected in every case, because a bad size ends the
        // scan of its own file only.
        std::vector<entry> want = {{0, 0, 0}, {1, 0, 0}, {0, 0, second}};
        if (c.accepted) want.push_back({0, 0, third});
        if (c.size == 16) want.push_back({0, 1, third + 16});
        want.push_back({1, 1, chunk_vidf});
        EXPECT_EQ(got, want) << c.size;
        if (c.accepted) {
            EXPECT_EQ(err, "") << c.size;
        } else {
            char expect[128];
            // The offset is that of the refused block: 52 bytes of file header and 24 of the
            // second block put it at 76, printed as 0x0000004C.
            std::snprintf(expect, sizeof expect, "make_index: Invalid header size: %s bytes at 0x%08llX\n",
                          c.printed.c_str(), static_cast<unsigned long long>(third));
            EXPECT_EQ(err, expect) << c.size;
        }
    }
}

TEST(MakeIndex, ChunkOfAnotherClipContributesNothing) {
    temp_dir dir;
    clip_writer w(dir.file("G.KRX"));
    w.add_krxi(header(0));
    w.add_vidf_packed(10, {1}, 16);
    w.file(1).add_krxi(header(1, kGuid + 1));
    w.add_vidf_packed(20, {1}, 16);
    w.file(2).add_krxi(header(2));
    uint64_t v2 = w.add_vidf_packed(30, {1}, 16);
    w.write();
    // Neither the foreign header nor the frame behind it appears, but the scan goes on to file 2.
    // The main file's frame is at 52, right after the file header.
    EXPECT_EQ(index_of(w.main_path()), (std::vector<entry>{{0, 0, 0}, {2, 0, 0}, {0, 1, 52}, {2, 1, v2}}));
}

TEST(MakeIndex, UnreadableFileHeaderEndsTheScanSilently) {
    temp_dir dir;
    clip_writer w(dir.file("U.KRX"));
    w.add_krxi(header(0));
    // The head promises 52 bytes, but 16 + 10 = 26 are there.
    w.file(1).add_raw_block(KRX_KRXI, 52, 0, bytes(10));  // cut off inside the header
    w.write();
    CaptureStderr();
    EXPECT_EQ(index_of(w.main_path()), (std::vector<entry>{{0, 0, 0}}));
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(MakeIndex, ShortFileHeaderIsReadWithZerosBeyondIt) {
    // 20 bytes: the guid's low half comes from the file, the rest (file number too) is 0,
    // so this chunk's header counts as a main header and sets the clip identity.
    temp_dir dir;
    clip_writer w(dir.file("H.KRX"));
    w.add_krxi(header(0));
    // This guid fits in 32 bits, so the low half that survives the cut at 20 bytes is the whole
    // value. The next file carries the same guid and is accepted only because this header replaced
    // the clip's identity.
    krxi_block shorth = header(1, 0xAABBCCDD);
    shorth.head.block_size = 20;
    w.file(1).add_krxi(shorth);
    w.file(2).add_krxi(header(2, 0xAABBCCDD));
    w.write();
    EXPECT_EQ(index_of(w.main_path()), (std::vector<entry>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
}

TEST(MakeIndex, ReadErrorIsReportedWithFilePosition) {
    temp_dir dir;
    clip_writer w(dir.file("E.KRX"));
    w.add_krxi(header(0));
    w.write();
    ASSERT_EQ(::mkdir(dir.file("E.K00").c_str(), 0755), 0);  // opens, but reads fail
    opened_set s(w.main_path());
    ASSERT_EQ(s.count, 2u);
    CaptureStderr();
    index_ptr idx(make_index(s.files, s.count));
    EXPECT_EQ(GetCapturedStderr(),
              std::string("make_index: File #1, 0 bytes read, fread error: ") + std::strerror(EISDIR) + "\n");
    // The entries found before the error are kept: the caller gets the main file's part of the
    // index, not null.
    EXPECT_EQ(entries(idx.p), (std::vector<entry>{{0, 0, 0}}));
}

TEST(MakeIndex, NoFilesGiveAnEmptyIndex) {
    index_ptr idx(make_index(nullptr, 0));
    // Without files the result is still a block of its own, just the 24-byte head with a count of
    // 0, which the caller must free.
    ASSERT_NE(idx.p, nullptr);
    EXPECT_EQ(corvex::byte_reader::le32(idx.p), KRX_XREF);
    EXPECT_EQ(corvex::byte_reader::le32(idx.p + 4), 24u);
    EXPECT_EQ(krx_index_entry_count(idx.p), 0u);
}

// ---- index file ------------------------------------------------------------------

TEST(IndexFile, BytesOfThreeFilesAndAThousandBlocks) {
    temp_dir dir;
    clip_writer w(dir.file("T001.KRX"));
    krxi_block h0 = header(0);
    // Non-zero counts, so that clearing them in the index file shows.
    h0.video_frame_count = 0x11111111;
    h0.audio_frame_count = 0x22222222;
    bytes main_head = encode_krxi(h0);
    for (int i = 8; i < 16; i++) main_head[size_t(i)] = uint8_t('a' + i);  // text, not a time
    for (int i = 26; i < 32; i++) main_head[size_t(i)] = uint8_t(0x90 + i);  // bytes not read
    w.add(main_head);
    for (int i = 0; i < 499; i++) w.add_vidf_packed(1000 + uint64_t(i), {1, 2}, 16);
    w.file(1).add_krxi(header(1));
    for (int i = 0; i < 249; i++) w.add_audf(1000 + uint64_t(i), {1, 2});
    w.file(2).add_krxi(header(2));
    for (int i = 0; i < 249; i++) w.add_raw_block(krx_fourcc("WBAL"), 16, 5000 + uint64_t(i));
    w.write();

    opened_set s(w.main_path());
    ASSERT_EQ(s.count, 3u);
    build_index(w.main_path().c_str(), s.files, s.count);
    bytes f = read_file(idx_path(w.main_path()));
    // The main header, the XREF head and 1000 entries of 12 bytes: 500 blocks in the main file and
    // 250 in each chunk file, file headers included.
    ASSERT_EQ(f.size(), 52u + 24 + 12 * 1000);

    bytes want_head = main_head;
    put_le32(&want_head[4], 52);
    // The index file's header is a copy of the main one with three changes: the size becomes 52,
    // the number at 24 becomes the count of files plus one (3 + 1 = 4), and the eight bytes from
    // 36 on are cleared.
    put_le16(&want_head[24], 4);
    std::fill(want_head.begin() + 36, want_head.begin() + 44, 0);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 52), want_head);
    EXPECT_EQ(f[24], 4);
    EXPECT_EQ(f[25], 0);

    // All numbers are little-endian: F8 2E is 0x2EF8 = 12024 = 24 + 12 * 1000, the block size, and
    // E8 03 is 1000, the number of entries.
    const uint8_t xref_head[24] = {'X', 'R', 'E', 'F', 0xF8, 0x2E, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0x03, 0, 0};
    EXPECT_EQ(bytes(f.begin() + 52, f.begin() + 76), bytes(xref_head, xref_head + 24));
    // first entries: the three file headers in set order, then the earliest frame and audio
    const uint8_t first[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t second[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // An entry holds the file number in bytes 0 and 1, the type in byte 3 and the offset from byte
    // 4 on. The first frame and the first audio block share time 1000; the frame wins because its
    // file is scanned first.
    const uint8_t fourth[12] = {0, 0, 0, 1, 0x34, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes(f.begin() + 76, f.begin() + 88), bytes(first, first + 12));
    EXPECT_EQ(bytes(f.begin() + 88, f.begin() + 100), bytes(second, second + 12));
    EXPECT_EQ(bytes(f.begin() + 112, f.begin() + 124), bytes(fourth, fourth + 12));

    index_ptr loaded(load_index(w.main_path().c_str()));
    ASSERT_NE(loaded.p, nullptr);
    // load_index returns the XREF block alone, without the 52-byte header that precedes it in the
    // file.
    EXPECT_EQ(bytes(loaded.p, loaded.p + 24 + 12000), bytes(f.begin() + 52, f.end()));
    EXPECT_EQ(count_indexed_video_frames(w.main_path().c_str()), 499u);
}

TEST(IndexFile, NameEndsInUpperCaseIdx) {
    temp_dir dir;
    make_simple_clip(dir.path(), "a001.krx", 2, 8, 2, 12);
    index_ptr idx(load_or_create_index(dir.file("a001.krx").c_str()));
    ASSERT_NE(idx.p, nullptr);
    EXPECT_TRUE(file_exists(dir.file("a001.IDX")));
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"a001.IDX", "a001.krx"}));  // no temporary left
}

TEST(IndexFile, ClipNameOfTheLongestLengthStillGetsItsIndexFile) {
    temp_dir dir;
    // With its extension the name is NAME_MAX characters long. A temporary file named by adding a
    // suffix to it could not be created, and the index would never be saved.
    const std::string base(NAME_MAX - 4, 'L');
    make_simple_clip(dir.path(), base + ".KRX", 2, 8, 2, 12);
    index_ptr idx(load_or_create_index(dir.file(base + ".KRX").c_str()));
    ASSERT_NE(idx.p, nullptr);
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{base + ".IDX", base + ".KRX"}));
}

TEST(IndexFile, MainHeaderShorterThanItsSizeIsReportedAndTheIndexStillWritten) {
    temp_dir dir;
    clip_writer w(dir.file("Q.KRX"));
    w.add_raw_block(krx_fourcc("VIDF"), 32, 9, bytes(16));  // 32 bytes, no file header
    w.write();
    opened_set s(w.main_path());
    CaptureStderr();
    build_index(w.main_path().c_str(), s.files, s.count);
    EXPECT_EQ(GetCapturedStderr(), "build_index: could not read main header\n");
    bytes f = read_file(idx_path(w.main_path()));
    ASSERT_EQ(f.size(), 52u + 24 + 12);
    // The 32 bytes that exist are copied and the other 20 stay zero. Size and number are set as
    // usual, the number being 2 for a set of one file.
    bytes want(52, 0);
    std::copy_n(read_file(w.main_path()).begin(), 32, want.begin());
    put_le32(&want[4], 52);
    put_le16(&want[24], 2);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 52), want);
}

TEST(IndexFile, MainHeaderReadErrorIsReported) {
    temp_dir dir;
    std::string path = dir.file("D.KRX");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    opened_set s(path);
    ASSERT_EQ(s.count, 1u);
    CaptureStderr();
    build_index(path.c_str(), s.files, s.count);
    std::string err = GetCapturedStderr();
    // Only the first line is compared, because the scan that follows meets the same directory and
    // may print its own message.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), std::string("build_index: fread error: ") + std::strerror(EISDIR) + "\n");
}

TEST(IndexFile, CutOffIndexIsRebuilt) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "R.KRX", 3, 8, 2, 12);
    index_ptr first(load_or_create_index(c.path.c_str()));
    ASSERT_NE(first.p, nullptr);
    bytes whole = read_file(idx_path(c.path));
    // 60 bytes keep the header and 8 bytes of the XREF head. load_index must refuse this, and
    // load_or_create_index must then write exactly the former bytes again.
    write_file(idx_path(c.path), bytes(whole.begin(), whole.begin() + 60));
    EXPECT_EQ(load_index(c.path.c_str()), nullptr);
    index_ptr again(load_or_create_index(c.path.c_str()));
    ASSERT_NE(again.p, nullptr);
    EXPECT_EQ(read_file(idx_path(c.path)), whole);
}

TEST(IndexFile, ModeComesFromTheStartupMaskAndIsNeverWorldWritable) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "P.KRX", 1, 8, 2, 12);
    corvex_capture_startup_state();  // as main does before anything else
    const mode_t startup = mode_t(corvex_startup_umask());
    // With the process mask at 0, a file created in the ordinary way would get whatever mode was
    // asked for. The expected mode therefore proves that the captured mask was applied: 022 gives
    // 0644, and 002 gives 0664.
    const mode_t old = ::umask(0);  // as when mounted
    index_ptr idx(create_and_load_index(c.path.c_str()));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(idx_path(c.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~startup & ~mode_t(S_IWOTH));
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

// The start-up mask is fixed once per process, so mask 0 is tried in a fresh one.
TEST(IndexFile, NotWorldWritableEvenWithStartupMaskZero) {
    // The test runs twice. The outer run starts this program again with the variable set and a
    // filter for this one test; the inner run takes this branch, where the start-up mask really is
    // 0.
    if (std::getenv("CORVEX_MASK_ZERO_CHILD")) {
        ASSERT_EQ(corvex_startup_umask(), 0u);
        temp_dir dir;
        simple_clip c = make_simple_clip(dir.path(), "Z.KRX", 1, 8, 2, 12);
        index_ptr idx(create_and_load_index(c.path.c_str()));
        struct stat st;
        ASSERT_EQ(::stat(idx_path(c.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0664u);
        return;
    }
    // The mask is changed before the fork because the child inherits it and keeps it through exec.
    // The parent puts its own back before any assertion can return.
    const mode_t old = ::umask(0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("CORVEX_MASK_ZERO_CHILD", "1", 1);
        ::execl("/proc/self/exe", "container_tests", "--gtest_filter=IndexFile.NotWorldWritableEvenWithStartupMaskZero",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::umask(old);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An assertion that fails in the child reaches the parent only as a non-zero exit status; 127
    // means that the program could not be started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(IndexFile, UnwritableIndexIsServedFromMemory) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "W.KRX", 4, 8, 2, 12);
    // a directory in the index file's place: creating the temporary works, the rename does not
    ASSERT_EQ(::mkdir(idx_path(c.path).c_str(), 0755), 0);
    CaptureStderr();
    index_ptr idx(load_or_create_index(c.path.c_str()));
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_NE(idx.p, nullptr);
    // The finished index is returned although it could not be put in place, and nothing is
    // printed: 8 + 4 + 4 + 1 = 17 entries.
    EXPECT_EQ(krx_index_entry_count(idx.p), 8u + 4 + 4 + 1);  // header and metadata, frames, audio, debug
    EXPECT_EQ(count_indexed_video_frames(c.path.c_str()), 4u);
    // The failed rename must not leave its temporary file behind.
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"W.IDX", "W.KRX"}));
}

TEST(IndexFile, ReadOnlyDirectoryStillShowsFrames) {
    temp_dir src, ro;
    simple_clip c = make_simple_clip(src.path(), "V.KRX", 3, 8, 2, 12);
    if (::mount(src.path().c_str(), ro.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mount not permitted here";
    // Declared after both directories, so it is destroyed first and the mount is gone before they
    // are. It also stands before the remount, so that a skip there still unmounts.
    struct unmount_guard {
        std::string p;
        ~unmount_guard() { ::umount2(p.c_str(), MNT_DETACH); }
    } guard{ro.path()};
    // Linux ignores the read-only flag while making a bind mount; a second call has to set it.
    if (::mount(nullptr, ro.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "read-only remount not permitted here";
    std::string path = ro.file("V.KRX");
    // The first call counts from an index that cannot be written, the second builds one again.
    // Both must work without a file.
    EXPECT_EQ(count_indexed_video_frames(path.c_str()), 3u);
    index_ptr idx(create_and_load_index(path.c_str()));
    ASSERT_NE(idx.p, nullptr);
    EXPECT_FALSE(file_exists(ro.file("V.IDX")));
}

TEST(IndexFile, IncompleteChunkSetIsServedButNotSaved) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "I.KRX", 4, 8, 2, 12, payload_layout::packed, 1);
    // replace the chunk file by a link loop: it exists but does not open
    ASSERT_EQ(::unlink(dir.file("I.K00").c_str()), 0);
    ASSERT_EQ(::symlink("I.K00", dir.file("I.K00").c_str()), 0);
    CaptureStderr();
    index_ptr idx(create_and_load_index(c.path.c_str()));
    GetCapturedStderr();
    ASSERT_NE(idx.p, nullptr);
    // Two of the four frames are in the main file: 8 + 2 + 2 + 1 = 13 entries. Saved to disk, this
    // partial index would go on hiding the other two once the chunk file opens again.
    EXPECT_EQ(entries(idx.p).size(), 8u + 2 + 2 + 1);  // the main file's blocks only
    EXPECT_FALSE(file_exists(idx_path(c.path)));
}

// File times have the kernel clock's coarse granularity: an index written in
// the same tick as the clip's last change cannot tell whether it saw that
// change, so it counts as stale.
TEST(IndexFile, IndexStampedInTheTickOfTheClipsLastChangeIsBuiltAgain) {
    temp_dir dir;
    simple_clip two = make_simple_clip(dir.path(), "Q.KRX", 2, 8, 2, 12);
    EXPECT_EQ(count_indexed_video_frames(two.path.c_str()), 2u);  // the index file is written now
    // Keeps the second writing of the clip out of the clock tick in which the index was saved.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    make_simple_clip(dir.path(), "Q.KRX", 4, 8, 2, 12);
    struct stat clip_st;
    ASSERT_EQ(::stat(two.path.c_str(), &clip_st), 0);
    // The access time is left alone and the index's modification time is set to the clip's last
    // change. The index still lists 2 frames, so a check that took equal times as fresh would
    // return 2, not 4.
    const struct timespec times[2] = {{0, UTIME_OMIT}, clip_st.st_ctim};
    ASSERT_EQ(::utimensat(AT_FDCWD, idx_path(two.path).c_str(), times, 0), 0);
    EXPECT_EQ(count_indexed_video_frames(two.path.c_str()), 4u);
}

TEST(IndexFile, ChunkFileThatFailsToReadIsServedButNotSaved) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "U.KRX", 4, 8, 2, 12, payload_layout::packed, 1);
    // a directory under the chunk file's name: it opens, but its reads fail
    ASSERT_EQ(::unlink(dir.file("U.K00").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("U.K00").c_str(), 0755), 0);
    // The second request must meet the read error again. If the first result had been saved or
    // kept in memory, there would be no message.
    for (int request = 0; request < 2; request++) {
        CaptureStderr();
        index_ptr idx(load_or_create_index(c.path.c_str()));
        EXPECT_NE(GetCapturedStderr().find("make_index: File #1, 0 bytes read, fread error: "), std::string::npos)
            << request;  // built again: neither saved nor kept
        ASSERT_NE(idx.p, nullptr);
        EXPECT_EQ(entries(idx.p).size(), 8u + 2 + 2 + 1);  // the main file's blocks only
        EXPECT_FALSE(file_exists(idx_path(c.path)));
    }
}

TEST(LoadIndex, HostileIndexFilesGiveNull) {
    bytes good_head = encode_krxi(header(2));
    put_le32(&good_head[4], 52);
    // Makes an XREF block whose stated size and entry count need not agree with the body that
    // follows the 24-byte head.
    auto xref = [](uint32_t block_size, uint32_t entry_count, size_t body) {
        bytes b = encode_head(KRX_XREF, block_size, 0);
        b.resize(24 + body, 0);
        put_le32(&b[20], entry_count);
        return b;
    };
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto cut = [](bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    struct Case {
        const char* name;
        bytes file;
        int64_t entries;  // -1: null
    };
    // A block needs at least 24 bytes, must end within the file and must have room for its
    // entries. The wrapping count times 12 is 2^32 + 8, so in 32 bits it would seem to need 8
    // bytes, exactly the body given. A size of 0 would never move the scan on. One bad block
    // spoils the file even after a good one; of several good ones the last counts.
    const Case cases[] = {
        {"empty", {}, -1},
        {"cut in the first head", cut(good_head, 10), -1},
        {"header only", good_head, -1},
        {"cut after 60 bytes", cut(cat({good_head, xref(36, 1, 12)}), 60), -1},
        {"block size below 24", cat({good_head, xref(20, 0, 0)}), -1},
        {"entry count beyond size", cat({good_head, xref(36, 2, 12)}), -1},
        {"entry count wrapping 32 bits", cat({good_head, xref(32, 0x15555556, 8)}), -1},
        {"block size beyond the file", cat({good_head, xref(0xFFFFFFF0, 1, 12)}), -1},
        {"block size one past the file", cat({good_head, xref(37, 1, 12)}), -1},
        {"zero-size block first", cat({encode_head(krx_fourcc("ABCD"), 0, 0), xref(24, 0, 0)}), -1},
        {"valid then invalid", cat({good_head, xref(24, 0, 0), xref(20, 0, 0)}), -1},
        {"valid", cat({good_head, xref(36, 1, 12)}), 1},
        {"valid, larger than its entries", cat({good_head, xref(40, 1, 16)}), 1},
        {"later block wins", cat({good_head, xref(36, 1, 12), xref(24, 0, 0)}), 0},
        {"no header before", xref(48, 2, 24), 2},
    };
    for (const Case& c : cases) {
        temp_dir dir;
        write_file(dir.file("X.IDX"), c.file);
        // No X.KRX is ever written, so load_index has to decide from the index file alone.
        index_ptr idx(load_index(dir.file("X.KRX").c_str()));
        if (c.entries < 0) {
            EXPECT_EQ(idx.p, nullptr) << c.name;
        } else {
            ASSERT_NE(idx.p, nullptr) << c.name;
            EXPECT_EQ(krx_index_entry_count(idx.p), uint32_t(c.entries)) << c.name;
        }
    }
}

TEST(CountFrames, IndexWithoutVideoIsBuiltAgainOnce) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "C.KRX", 5, 8, 2, 12);
    bytes stale = encode_krxi(header(2));
    // A well-formed index with one entry that is not video. It loads without complaint, so the
    // missing frames alone must make the count build it again.
    bytes x = encode_xref({{0, 0, 0}});
    stale.insert(stale.end(), x.begin(), x.end());
    write_file(idx_path(c.path), stale);
    EXPECT_EQ(count_indexed_video_frames(c.path.c_str()), 5u);
    index_ptr idx(load_index(c.path.c_str()));
    ASSERT_NE(idx.p, nullptr);
    // The rebuilt index must also have replaced the file: the old one had a single entry.
    EXPECT_GT(krx_index_entry_count(idx.p), 5u);
}

TEST(CountFrames, ZeroWhenTheClipDoesNotOpen) {
    temp_dir dir;
    CaptureStderr();
    EXPECT_EQ(count_indexed_video_frames(dir.file("NONE.KRX").c_str()), 0u);
    GetCapturedStderr();
}

TEST(CountFrames, CountsFramesInEveryChunkFile) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "F.KRX", 7, 8, 2, 12, payload_layout::packed, 3);
    EXPECT_EQ(count_indexed_video_frames(c.path.c_str()), 7u);
}

TEST(IndexFile, ConcurrentBuildsAllSeeTheWholeIndex) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "K.KRX", 20, 8, 2, 12, payload_layout::packed, 4);
    opened_set s(c.path);
    index_ptr ref(make_index(s.files, s.count));
    // The block's own size field, at offset 4, tells how many bytes to compare.
    bytes want(ref.p, ref.p + corvex::byte_reader::le32(ref.p + 4));
    // Sized before the threads start, so each one writes only its own element and no lock is
    // needed. The threads just record; the comparisons are made after the join.
    std::vector<bytes> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++) {
                // Removing the file every fifth round makes builds, renames and loads overlap. A
                // request may find no file, but never a partly written one.
                if (round % 5 == 0) ::unlink(idx_path(c.path).c_str());
                index_ptr idx(load_or_create_index(c.path.c_str()));
                // An empty result differs from the expected bytes, so a null index shows up as a
                // failure after the join.
                if (!idx.p) { got[t].clear(); return; }
                bytes b(idx.p, idx.p + corvex::byte_reader::le32(idx.p + 4));
                if (b != want) { got[t] = b; return; }
                got[t] = b;
            }
        });
    for (auto& th : threads) th.join();
    for (const bytes& g : got) EXPECT_EQ(g, want);
    std::vector<std::string> names = dir_names(dir.path());
    for (const std::string& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST(IndexAccessors, NeverReachPastTheBlock) {
    // An in-memory block whose count claims more entries than its size holds.
    bytes block = encode_xref({{1, 1, 77}});
    put_le32(&block[20], 1000);
    // The size field allows (36 - 24) / 12 = 1 entry, and that limit wins over the stated 1000. An
    // index past it gives an entry of zeros, not memory behind the block.
    EXPECT_EQ(krx_index_entry_count(block.data()), 1u);
    EXPECT_EQ(krx_index_entry(block.data(), 0).block_offset, 77u);
    const xref_entry past = krx_index_entry(block.data(), 999);
    EXPECT_EQ(past.file_number, 0u);
    EXPECT_EQ(past.block_offset, 0u);
    EXPECT_EQ(krx_index_video_count(block.data()), 1u);
    // Subtracting the 24-byte head from 10 would wrap around to a huge count in unsigned
    // arithmetic; the answer has to be 0.
    put_le32(&block[4], 10);  // a size below the head
    EXPECT_EQ(krx_index_entry_count(block.data()), 0u);
}
