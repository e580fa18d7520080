#include "container/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/clip_writer.h"

using namespace corvex::test;

namespace {

// One DEBG block as written: its text bytes, and the text_length and block_size
// it declares (0: the natural values).
struct debg {
    std::string text;
    uint32_t text_length = 0;
    uint32_t block_size = 0;
    int file = 0;
};

debg text(std::string t) { return {t, uint32_t(t.size()), 0, 0}; }

struct result {
    std::optional<std::string> text;  // nullopt: null
    std::string err;
};

result read_log(const std::string& path) {
    testing::internal::CaptureStderr();
    char* t = krx_read_debug_log(path.c_str());
    result r{t ? std::optional<std::string>(t) : std::nullopt, testing::internal::GetCapturedStderr()};
    free(t);
    return r;
}

krxi_block clip_header() {
    krxi_block k{};
    k.clip_guid = 7;
    return k;
}

std::string clip_with(const temp_dir& dir, const std::vector<debg>& blocks) {
    clip_writer w(dir.file("D001.KRX"));
    const krxi_block k = clip_header();
    w.add_krxi(k);
    uint64_t ts = 100;
    for (const debg& b : blocks) {
        w.file(b.file);
        if (b.file && w.offset() == 0) {
            krxi_block c = k;
            c.file_number = uint16_t(b.file);
            w.add_krxi(c);
        }
        debg_block d{};
        d.head.timestamp = ts++;
        d.head.block_size = b.block_size;
        d.text_length = b.text_length;
        w.add(encode_debg(d, b.text));
        w.add_null(32);  // the bytes that follow a block are not part of its text
    }
    w.write();
    return w.main_path();
}

}  // namespace

TEST(DebugLog, JoinsTheTextsAtTheFirstNul) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::vector<debg> blocks;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"abc then def and a NUL", {text("abc"), text("def\0"s)}, "abcdef"},
        {"a NUL inside a text ends it there", {text("ab\0cd"s), text("ef")}, "abef"},
        {"no debug block", {}, std::nullopt},
        {"text length 0 adds nothing", {text("one "), {"ignored", 0, 0, 0}, text("two")}, "one two"},
        {"only empty texts", {{"", 0, 0, 0}}, std::nullopt},
        {"block size 20 is skipped", {text("a"), {"zzzz", 4, 20, 0}, text("b")}, "ab"},
        // The text length alone says how much is read: here it runs into the NULL block after it.
        {"text longer than its block", {{"xy", 6, 0, 0}}, std::string("xy") + "NULL"},
        {"text in a chunk file", {text("main "), {"chunk", 5, 0, 1}}, "main chunk"},
    };
    for (const Case& c : cases) {
        temp_dir dir;
        result r = read_log(clip_with(dir, c.blocks));
        EXPECT_EQ(r.text, c.expected) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(DebugLog, TextRunningPastTheEndOfItsFileIsLeftOut) {
    for (uint32_t length : {uint32_t(1000), uint32_t(0x7FFFFFFF), uint32_t(0xFFFFFFFF)}) {
        temp_dir dir;
        result r = read_log(clip_with(dir, {text("kept"), {"lost", length, 0, 0}, text(" too")}));
        EXPECT_EQ(r.text, std::optional<std::string>("kept too")) << length;
    }
}

TEST(DebugLog, UnopenableClipGivesNull) {
    temp_dir dir;
    result r = read_log(dir.file("NONE.KRX"));
    EXPECT_EQ(r.text, std::nullopt);
    EXPECT_EQ(r.err.rfind("load_chunks: fopen(", 0), 0u);
}

TEST(DebugLog, TheSimpleClipsTextIsItsLog) {
    temp_dir dir;
    simple_clip clip = make_simple_clip(dir.path(), "S001.KRX", 2, 16, 8, 12);
    EXPECT_EQ(read_log(clip.path).text, std::optional<std::string>(clip.debug_text));
}

TEST(DebugLog, EntriesOfFilesBeyondTheSetAndNonDebugEntriesAreLeftOut) {
    temp_dir dir;
    clip_writer w(dir.file("D001.KRX"));
    const uint64_t header = w.add_krxi(clip_header());
    const uint64_t first = w.add_debg(10, "one ");
    const uint64_t second = w.add_debg(11, "two");
    w.write();
    // The second text also under a chunk file the set does not have, and as a video
    // and an audio entry: only type-0 entries of opened files are read.
    write_index_file(w.main_path(), {{0, 0, header}, {5, 0, second}, {0, 1, second}, {0, 2, second}, {0, 0, first},
                                     {0, 0, second}});
    result r = read_log(w.main_path());
    EXPECT_EQ(r.text, std::optional<std::string>("one two"));
    EXPECT_EQ(r.err, "");
}

TEST(DebugLog, ReadErrorIsReportedForEveryLaterEntryOfThatFile) {
    temp_dir dir;
    clip_writer w(dir.file("D001.KRX"));
    const uint64_t header = w.add_krxi(clip_header());
    const uint64_t text_block = w.add_debg(10, "kept");
    w.write();
    // The first chunk file is a directory: it opens, but every read of it fails.
    ASSERT_EQ(mkdir(chunk_path(w.main_path(), 1).c_str(), 0755), 0);
    write_index_file(w.main_path(), {{0, 0, header}, {1, 0, 0}, {0, 0, text_block}, {1, 0, 64}});
    result r = read_log(w.main_path());
    EXPECT_EQ(r.text, std::optional<std::string>("kept"));
    const std::string line = "krx_read_debug_log: fread error: ";
    const size_t first = r.err.find(line), second = r.err.find(line, first + 1);
    EXPECT_EQ(first, 0u) << r.err;
    EXPECT_NE(second, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, second + 1), std::string::npos) << r.err;
}
