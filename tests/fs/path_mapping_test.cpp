/*
 * Checks how a virtual path is turned into a container path and a data path, together with the
 * string helpers, frame-number parsing, display names and directory creation that go with it. Much
 * of this depends on process-wide state: the source directory and naming scheme in
 * corvex_settings, the name map and the umask. Tests that need such state set it through
 * MappingSettings or a fixture, which put it back afterwards so that test order does not matter.
 * Returned strings belong to the caller and mostly go through take, which frees them. Table-driven
 * tests add their inputs to a SCOPED_TRACE, so a failure names its row.
 */
#include "fs/path_mapping.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "container/frame_headers.h"
#include "fs/name_map.h"
#include "support/address_space.h"
#include "support/clip_writer.h"
#include "support/saved_settings.h"
#include "common/settings.h"

namespace {

// Takes ownership: the string is copied and then freed, so a result can go straight into EXPECT_EQ
// without leaking. Never pass a literal, or use the pointer afterwards. Null becomes nullopt,
// which stays distinct from an empty string.
std::optional<std::string> take(char* s) {
    if (!s) return std::nullopt;
    std::string r(s);
    std::free(s);
    return r;
}

// Constructing a std::string from null is undefined, so null is handled first. The quotes keep an
// empty string visible in a trace.
std::string show(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }

// Sets the source directory and naming scheme for one test and restores them.
class MappingSettings {
public:
    // The setting holds a bare pointer into root_, so it is valid only while this object lives,
    // and a copied object would not own the buffer in use. A null root is stored as null, not as
    // "", to express "no source directory".
    MappingSettings(const char* root, int scheme) : root_(root ? root : "") {
        corvex_settings.krx_dir.store(root ? root_.data() : nullptr);
        corvex_settings.name_scheme.store(scheme);
    }

private:
    // Must be constructed before the constructor body overwrites the settings. Restoring is left
    // to this member, as the class has no destructor of its own.
    corvex::test::saved_settings saved_;
    std::string root_;
};

class PathMapping : public ::testing::Test {
protected:
    // Entries pair a container's full path with the whole virtual path shown for it. The map is
    // emptied first so that entries left by another test cannot answer a lookup.
    void SetUp() override {
        name_map_free_all();
        // What readdir enters for display-name directories.
        name_map_add("/S/clip.KRX", "/D");
        name_map_add("/S/sub/x.krx", "/sub/X");
        name_map_add("/S/m.Krx", "/M");
        // Serves the rows whose source directory is /media/X.KRX/footage. It can stand beside the
        // /S entries because container paths are stored in full.
        name_map_add("/media/X.KRX/footage/clip.KRX", "/E");
    }
    void TearDown() override { name_map_free_all(); }
};

// One lookup with its settings and expected results. The two paths are independent: a container is
// found only for the clip itself or a direct child, while a data path may lie deeper. Under scheme
// 0, /sub/clip.KRX/a/b.txt has no container but maps to /S/sub/clip.KRD/a/b.txt.
struct MapCase {
    const char* root;
    int scheme;
    const char* path;
    const char* krx;  // null: does not map
    // SELF means the path names the clip itself, PARENT that its immediate parent does. Rows with
    // a null krx use KRX_NO_MATCH.
    krx_match match;
    const char* krd;  // null: does not map
};

// Under scheme 0 the answer comes from the path text: /clip.KRX/notes.txt has the parent
// /clip.KRX, giving container /S/clip.KRX, and swapping that extension gives
// /S/clip.KRD/notes.txt. The new extension is upper case even for clip.krx.
constexpr MapCase map_cases[] = {
    // Naming scheme 0.
    {"/S", 0, "/clip.KRX", "/S/clip.KRX", KRX_MATCH_SELF, "/S/clip.KRD"},
    {"/S", 0, "/clip.KRX/notes.txt", "/S/clip.KRX", KRX_MATCH_PARENT, "/S/clip.KRD/notes.txt"},
    {"/S", 0, "/clip.KRX/CLIP_000001.dng", "/S/clip.KRX", KRX_MATCH_PARENT, "/S/clip.KRD/CLIP_000001.dng"},
    {"/S", 0, "/sub/clip.KRX/a/b.txt", nullptr, KRX_NO_MATCH, "/S/sub/clip.KRD/a/b.txt"},
    {"/S", 0, "/sub/clip.krx/x", "/S/sub/clip.krx", KRX_MATCH_PARENT, "/S/sub/clip.KRD/x"},
    {"/S", 0, "/sub/readme.txt", nullptr, KRX_NO_MATCH, nullptr},
    {"/S", 0, "/", nullptr, KRX_NO_MATCH, nullptr},
    {"/S", 0, "/sub", nullptr, KRX_NO_MATCH, nullptr},
    {"/S/", 0, "/clip.KRX", "/S/clip.KRX", KRX_MATCH_SELF, "/S/clip.KRD"},
    // Mixed-case extension: the container resolves, the data directory does not.
    {"/S", 0, "/clip.Krx", "/S/clip.Krx", KRX_MATCH_SELF, nullptr},
    {"/S", 0, "/clip.Krx/x.txt", "/S/clip.Krx", KRX_MATCH_PARENT, nullptr},
    // Two levels below a clip directory.
    {"/S", 0, "/clip.KRX/sub/file.txt", nullptr, KRX_NO_MATCH, "/S/clip.KRD/sub/file.txt"},
    // Names beginning with "._" stand for nothing.
    {"/S", 0, "/._clip.KRX", nullptr, KRX_NO_MATCH, "/S/._clip.KRD"},
    {"/S", 0, "/clip.KRX/._CLIP_000001.dng", nullptr, KRX_NO_MATCH, "/S/clip.KRD/._CLIP_000001.dng"},
    {"/S", 0, "/sub/._x/clip.KRX", nullptr, KRX_NO_MATCH, "/S/sub/._x/clip.KRD"},
    // Both separators count.
    {"/S", 0, "/clip.KRX\\CLIP_000001.dng", "/S/clip.KRX", KRX_MATCH_PARENT, "/S/clip.KRD\\CLIP_000001.dng"},
    // Only a container's own extension is replaced, never ".KRX" inside another name.
    {"/S", 0, "/old.KRXs/clip.KRX/x", "/S/old.KRXs/clip.KRX", KRX_MATCH_PARENT, "/S/old.KRXs/clip.KRD/x"},
    {"/S", 0, "/old.KRXs/readme", nullptr, KRX_NO_MATCH, nullptr},
    // A directory named like a container: the clip is the one the path resolves to.
    {"/S", 0, "/x.KRX/clip.KRX", "/S/x.KRX/clip.KRX", KRX_MATCH_SELF, "/S/x.KRX/clip.KRD"},
    {"/S", 0, "/x.KRX/clip.KRX/notes.txt", "/S/x.KRX/clip.KRX", KRX_MATCH_PARENT, "/S/x.KRX/clip.KRD/notes.txt"},
    {"/S", 0, "/x.KRX/clip.KRX/a/b.txt", nullptr, KRX_NO_MATCH, "/S/x.KRX/clip.KRD/a/b.txt"},
    {"/S", 0, "/a.Krx/clip.KRX/x", "/S/a.Krx/clip.KRX", KRX_MATCH_PARENT, "/S/a.Krx/clip.KRD/x"},
    {"/S", 0, "/a.KRX/clip.Krx/x", "/S/a.KRX/clip.Krx", KRX_MATCH_PARENT, nullptr},
    // Nothing climbs out of the source directory.
    {"/S", 0, "/../etc/clip.KRX", nullptr, KRX_NO_MATCH, nullptr},
    {"/S", 0, "/clip.KRX/../x", nullptr, KRX_NO_MATCH, nullptr},
    // The name map answers under any scheme; the data path under scheme 0 comes from the path.
    {"/S", 0, "/D", "/S/clip.KRX", KRX_MATCH_SELF, nullptr},
    // No source directory: nothing maps.
    {nullptr, 0, "/clip.KRX/x", nullptr, KRX_NO_MATCH, nullptr},

    // Display names (any non-zero scheme).
    {"/S", 1, "/D", "/S/clip.KRX", KRX_MATCH_SELF, "/S/clip.KRD"},
    {"/S", 1, "/D/notes.txt", "/S/clip.KRX", KRX_MATCH_PARENT, "/S/clip.KRD/notes.txt"},
    {"/S", 2, "/D/notes.txt", "/S/clip.KRX", KRX_MATCH_PARENT, "/S/clip.KRD/notes.txt"},
    {"/S", 1, "/D/sub/notes.txt", nullptr, KRX_NO_MATCH, nullptr},
    {"/S", 1, "/sub/X/a.txt", "/S/sub/x.krx", KRX_MATCH_PARENT, "/S/sub/x.KRD/a.txt"},
    {"/S", 1, "/M", "/S/m.Krx", KRX_MATCH_SELF, nullptr},
    {"/S", 1, "/M/a", "/S/m.Krx", KRX_MATCH_PARENT, nullptr},
    {"/S", 1, "/D/._x", nullptr, KRX_NO_MATCH, nullptr},
    // A clip directory given by its container name resolves, names inside it only through the map.
    {"/S", 1, "/clip.KRX", "/S/clip.KRX", KRX_MATCH_SELF, "/S/clip.KRD"},
    {"/S", 1, "/clip.KRX/notes.txt", nullptr, KRX_NO_MATCH, "/S/clip.KRD/notes.txt"},

    // A source directory whose own path holds ".KRX": data stays beside the clip.
    {"/media/X.KRX/footage", 0, "/clip.KRX/notes.txt", "/media/X.KRX/footage/clip.KRX", KRX_MATCH_PARENT,
     "/media/X.KRX/footage/clip.KRD/notes.txt"},
    {"/media/X.KRX/footage", 0, "/clip.krx", "/media/X.KRX/footage/clip.krx", KRX_MATCH_SELF,
     "/media/X.KRX/footage/clip.KRD"},
    {"/media/X.KRX/footage", 0, "/", nullptr, KRX_NO_MATCH, nullptr},
    {"/media/X.KRX/footage", 0, "/sub/readme.txt", nullptr, KRX_NO_MATCH, nullptr},
    {"/media/X.KRX/footage", 1, "/E/notes.txt", "/media/X.KRX/footage/clip.KRX", KRX_MATCH_PARENT,
     "/media/X.KRX/footage/clip.KRD/notes.txt"},
    {"/media/X.KRX/footage", 1, "/sub", nullptr, KRX_NO_MATCH, nullptr},
};

TEST_F(PathMapping, VirtualPathsMapToContainerAndDataPaths) {
    for (const MapCase& c : map_cases) {
        // Built anew for each row, so one row's root and scheme are gone before the next row
        // starts.
        MappingSettings settings(c.root, c.scheme);
        SCOPED_TRACE(std::string("root ") + show(c.root) + " scheme " + std::to_string(c.scheme) + " path " +
                     c.path);
        // Starts as null so that a lookup without a match reads as nullopt even if it leaves the
        // output untouched.
        char* krx = nullptr;
        krx_match m = resolve_krx_path(c.path, &krx);
        EXPECT_EQ(m, c.match);
        EXPECT_EQ(take(krx), c.krx ? std::optional<std::string>(c.krx) : std::nullopt);

        // This call reports SELF and PARENT alike as 1. Only the return value is compared; freeing
        // a null result is harmless.
        char* krx2 = nullptr;
        EXPECT_EQ(get_krx_path(c.path, &krx2), c.krx ? 1 : 0);
        std::free(krx2);

        // The output parameter comes first here, unlike in get_krx_path.
        char* krd = nullptr;
        EXPECT_EQ(get_krd_path(&krd, c.path), c.krd ? 1 : 0);
        EXPECT_EQ(take(krd), c.krd ? std::optional<std::string>(c.krd) : std::nullopt);

        // Whatever maps lies in the data directory of the container it maps to.
        if (c.krx && c.krd) {
            // Cross-checks two routes to the data directory: from the virtual path and from the
            // container path. The assertion guards the dereference below.
            std::optional<std::string> dir = take(get_krd_dir(c.krx));
            ASSERT_TRUE(dir.has_value());
            // Table paths all begin with "/", so this is never null. The later of the two
            // separators wins: for /clip.KRX\CLIP_000001.dng it is the backslash, and the expected
            // path is /S/clip.KRD plus \CLIP_000001.dng.
            const char* last = std::strrchr(c.path, '/');
            const char* back = std::strrchr(c.path, '\\');
            if (back > last) last = back;
            EXPECT_EQ(c.krd, c.match == KRX_MATCH_SELF ? *dir : *dir + last);
        }
    }
}

// Accepts .KRX and .krx but not .Krx, although resolve_krx_path accepts all three. Only the final
// extension changes, so /S/x.KRX/clip.krx becomes /S/x.KRX/clip.KRD.
TEST_F(PathMapping, DataDirectoryOfAContainerNeedsAnExactCaseExtension) {
    struct Case {
        const char* krx;
        const char* krd;
    } cases[] = {
        {"/S/clip.KRX", "/S/clip.KRD"}, {"/S/clip.krx", "/S/clip.KRD"}, {"/S/clip.Krx", nullptr},
        {"/S/x.KRX/clip.krx", "/S/x.KRX/clip.KRD"}, {"/S/clip.MOV", nullptr}, {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.krx));
        EXPECT_EQ(take(get_krd_dir(c.krx)), c.krd ? std::optional<std::string>(c.krd) : std::nullopt);
    }
}

struct JoinCase {
    const char* root;
    const char* relative;
    const char* joined;
};

// A separator is added when neither side has one and dropped when both do. Only the seam is
// touched: "/S/" with "//a" gives "/S//a". An empty root still gets a separator, so "" with "a"
// gives "/a". Null on either side gives null.
TEST(PathStrings, JoinPathPutsOneSeparatorAtTheSeam) {
    const JoinCase cases[] = {
        {"/S", "/a", "/S/a"},    {"/S", "a", "/S/a"},       {"/S/", "/a", "/S/a"},
        {"/S/", "a", "/S/a"},    {"/S", "", "/S/"},         {"/S/", "", "/S/"},
        {"/S\\", "\\a", "/S\\a"}, {"/S", "\\a", "/S\\a"},    {"/S\\", "a", "/S\\a"},
        {"/S/", "//a", "/S//a"}, {"", "a", "/a"},           {nullptr, "/a", nullptr},
        {"/S", nullptr, nullptr},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(show(c.root) + " + " + show(c.relative));
        EXPECT_EQ(take(join_path(c.root, c.relative)),
                  c.joined ? std::optional<std::string>(c.joined) : std::nullopt);
    }
}

TEST(PathStrings, ConcatenationsAndCopiesAreNewStrings) {
    EXPECT_EQ(take(concat_string("ab", "cd")), "abcd");
    EXPECT_EQ(take(concat_string("", "")), "");
    EXPECT_EQ(take(concat_string3("/S", "/", "x.KRX")), "/S/x.KRX");
    const char* original = "/S/x.KRX";
    char* copy = copy_string(original);
    // Compares addresses, not text, and has to come before take frees the copy.
    EXPECT_NE(copy, original);
    EXPECT_EQ(take(copy), original);
    EXPECT_EQ(concat_string(nullptr, "a"), nullptr);
    EXPECT_EQ(concat_string3("a", nullptr, "c"), nullptr);
    EXPECT_EQ(copy_string(nullptr), nullptr);
}

#ifndef CORVEX_SANITIZER_BUILD  // the sanitizers reserve far more address space than any limit below

TEST(PathStringsDeathTest, StringsThatCannotBeAllocatedAreReportedAndMapNothing) {
    // The threadsafe style runs the binary again for the child, so it does not start as a copy of
    // whatever earlier tests had mapped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The address-space cap applies to the child process only. The 64 MiB string is built before
    // the cap, leaving the later copies to fail. The && chain fixes the call order, which the
    // anchored pattern checks: three direct failures, then just one more copy_string message from
    // the last two calls. Any call that does not fail as expected ends the chain and gives exit
    // code 1.
    EXPECT_EXIT(
        {
            MappingSettings settings("/S", 0);
            std::string big = "/clip.KRX/" + std::string(64u << 20, 'a');
            corvex::test::cap_address_space();
            char* krx = nullptr;
            bool failed = copy_string(big.c_str()) == nullptr && concat_string(big.c_str(), "x") == nullptr &&
                          concat_string3("/S", "/", big.c_str()) == nullptr && get_krx_path(big.c_str(), &krx) == 0 &&
                          krx == nullptr && get_frame_number(big.c_str()) == 0;
            std::exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^copy_string: malloc error: Cannot allocate memory\n"
        "concat_string: malloc error: Cannot allocate memory\n"
        "concat_string3: malloc error: Cannot allocate memory\n"
        "copy_string: malloc error: Cannot allocate memory\n$");
}
#endif

// A string equal to the suffix counts as a match, and an empty suffix matches "x". An empty string
// matches nothing, not even an empty suffix, and null on either side gives 0.
TEST(PathStrings, EndsWithIgnoresLetterCase) {
    struct Case {
        const char* s;
        const char* suffix;
        int result;
    } cases[] = {
        {"clip.KRX", ".krx", 1}, {"clip.krx", ".KRX", 1}, {"clip.Krx", ".KRX", 1}, {"a.dng", ".DNG", 1},
        {".KRX", ".KRX", 1},     {"x", "", 1},            {"", "", 0},             {"", ".krx", 0},
        {"RX", ".KRX", 0},       {"a.dngx", ".dng", 0},    {"clip.KRD", ".KRX", 0}, {nullptr, ".krx", 0},
        {"a", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.s) + " " + show(c.suffix));
        EXPECT_EQ(ends_with_nocase(c.s, c.suffix), c.result);
    }
}

// Normally the six characters before the "." are parsed as a number, with leading space and sign
// allowed and parsing stopped at the first other character: " -0042" gives -42 and "12ab34" gives
// 12. A longer run of digits is read whole, so 1234567 does not become 234567, and values too
// large for an int end at INT_MAX.
TEST(PathStrings, FrameNumberComesFromTheDigitsBeforeTheExtension) {
    struct Case {
        const char* path;
        int number;
    } cases[] = {
        {"/c.KRX/CLIP_000042.dng", 42},
        {"/c.KRX/CLIP_000000.dng", 0},
        {"/c.KRX/CLIP_999999.DNG", 999999},
        {"/c.KRX/clip_42.dng", 0},  // the six characters are "lip_42"
        {"/000042.dng", 42},
        {"000042.dng", 0},  // fewer than seven characters before the "."
        {"/c.KRX/CLIP_ -0042.dng", -42},
        {"/c.KRX/CLIP_12ab34.dng", 12},
        {"/c.KRX/noext", 0},
        {"/c.KRX/CLIP0001_000042.dng", 42},
        // Frames from 1 000 000 on carry seven or more digits.
        {"/c.KRX/CLIP_1000000.dng", 1000000},
        {"/c.KRX/CLIP_1234567.dng", 1234567},
        {"/c.KRX/CLIP_12345678.dng", 12345678},
        {"/c.KRX/CLIP_0000042.dng", 42},
        {"/c.KRX/CLIP_99999999999.dng", INT_MAX},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.path));
        EXPECT_EQ(get_frame_number(c.path), c.number);
    }
}

// Uses the struct tm conventions: years count from 1900 and months from 0, so 2016, 3, 5 is stored
// as 116, 2, 5. The other fields stay zero.
frame_headers clock_of(int year, int month, int day) {
    frame_headers f{};
    f.rtci.tm_year = uint16_t(year - 1900);
    f.rtci.tm_mon = uint16_t(month - 1);
    f.rtci.tm_mday = uint16_t(day);
    return f;
}

// The base name runs from the last separator to the first "." after it, so my.clip.krx gives "my"
// while the dot in /S/a.b/ is ignored. The extension may be in any letter case, but without it
// there is no name, even when a frame is given.
TEST(ClipDisplayName, BaseNameOrDatedNameFromFrameZero) {
    const frame_headers march = clock_of(2016, 3, 5);
    const frame_headers new_year_eve = clock_of(1999, 12, 31);
    struct Case {
        const char* krx;
        const frame_headers* frame0;
        const char* name;
    } cases[] = {
        {"/S/CLIP0001.KRX", nullptr, "CLIP0001"},
        {"/S/CLIP0001.KRX", &march, "CLIP0001_1_2016-03-05_0001_C0000"},
        {"/S/x.Krx", &new_year_eve, "x_1_1999-12-31_0001_C0000"},
        {"/S/my.clip.krx", nullptr, "my"},
        {"/S/a.b/clip.KRX", nullptr, "clip"},
        {"/S/sub\\M.krx", nullptr, "M"},
        {"CLIP.KRX", nullptr, "CLIP"},
        {"/S/clip.MOV", nullptr, nullptr},
        {"/S/a.KRX/clip", &march, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.krx));
        char* name = nullptr;
        EXPECT_EQ(clip_display_name_from_record(c.krx, c.frame0, &name), c.name ? 1 : 0);
        EXPECT_EQ(take(name), c.name ? std::optional<std::string>(c.name) : std::nullopt);
    }
}

// A missing clip is not an error here: the call still returns 1, and scheme 1 falls back to the
// name without a date.
TEST(ClipDisplayName, UnreadableFrameZeroShowsTheBaseNameUnderEveryScheme) {
    for (int scheme : {0, 1, 2}) {
        MappingSettings settings("/nonexistent", scheme);
        char* name = nullptr;
        ASSERT_EQ(get_clip_display_name("/nonexistent/CLIP0001.KRX", &name), 1);
        EXPECT_EQ(take(name), "CLIP0001");
    }
}

TEST(ClipDisplayName, DatedOnlyUnderSchemeOneFromTheClockOfFrameZero) {
    corvex::test::temp_dir dir;
    corvex::test::simple_clip clip = corvex::test::make_simple_clip(dir.path(), "A001.KRX", {});
    // With a four-digit year the text takes 3 + 10 + 11 = 24 characters plus the terminator. It is
    // built from the clock that the clip writer returned, so no fixed date is assumed.
    char date[32];
    std::snprintf(date, sizeof date, "_1_%d-%02d-%02d_0001_C0000", clip.rtci.tm_year + 1900, clip.rtci.tm_mon + 1,
                  clip.rtci.tm_mday);
    // Scheme 2 gives the plain name, although for name-map lookups it behaves like scheme 1.
    struct Case {
        int scheme;
        std::string name;
    } cases[] = {{0, "A001"}, {1, std::string("A001") + date}, {2, "A001"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        MappingSettings settings(dir.path().c_str(), c.scheme);
        char* name = nullptr;
        ASSERT_EQ(get_clip_display_name(clip.path.c_str(), &name), 1);
        EXPECT_EQ(take(name), c.name);
    }
}

class EnsureKrdDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the mask is cleared, so the zero set below cannot influence it.
        startup_mask_ = corvex_startup_umask();
        // The running file system works with mask 0.
        old_mask_ = umask(0);
    }
    // The umask belongs to the whole process; left at 0 it would change the mode of files made by
    // later tests.
    void TearDown() override { umask(old_mask_); }
    bool is_dir(const std::string& p) { return std::filesystem::is_directory(root_ + p); }

    // Must stay declared before root_, whose initialiser calls tmp_.path(); members are
    // initialised in declaration order.
    corvex::test::temp_dir tmp_;
    const std::string root_ = tmp_.path();
    unsigned startup_mask_ = 0;
    mode_t old_mask_ = 0;
};

// Creation stops at the .KRD component, so the "a" below it must not appear.
TEST_F(EnsureKrdDir, CreatesOnlyTheDataDirectoryWithTheStartupMask) {
    MappingSettings settings(root_.c_str(), 0);
    ensure_krd_dir((root_ + "/clip.KRD/a/b.txt").c_str());
    ASSERT_TRUE(is_dir("/clip.KRD"));
    EXPECT_FALSE(is_dir("/clip.KRD/a"));
    struct stat st;
    ASSERT_EQ(stat((root_ + "/clip.KRD").c_str(), &st), 0);
    // The mode must follow the startup mask, not the current mask of 0, and others never get write
    // access. A startup mask of 022 gives 0755, while 0 gives 0775.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~startup_mask_ & ~0002u);
}

TEST_F(EnsureKrdDir, ExistingDataDirectoryIsLeftAlone) {
    MappingSettings settings(root_.c_str(), 0);
    // With the mask at 0 this mode is applied exactly, so any later change to the directory's
    // permissions would show.
    ASSERT_EQ(mkdir((root_ + "/clip.KRD").c_str(), 0700), 0);
    ensure_krd_dir((root_ + "/clip.KRD/notes.txt").c_str());
    struct stat st;
    ASSERT_EQ(stat((root_ + "/clip.KRD").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Neither a path with no .KRD component, nor a lower-case one, nor null may create anything, and
// that includes the missing parent "sub".
TEST_F(EnsureKrdDir, PathWithoutDataDirectoryCreatesNothing) {
    MappingSettings settings(root_.c_str(), 0);
    ensure_krd_dir((root_ + "/sub/notes.txt").c_str());
    ensure_krd_dir((root_ + "/clip.krd").c_str());  // exact case only
    ensure_krd_dir(nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(EnsureKrdDir, SourceDirectoryNamedLikeADataDirectoryIsNotTakenForOne) {
    std::string source = root_ + "/old.KRD";
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    MappingSettings settings(source.c_str(), 0);
    char* krd = nullptr;
    ASSERT_EQ(get_krd_path(&krd, "/clip.KRX/notes.txt"), 1);
    ensure_krd_dir(krd);
    std::free(krd);
    EXPECT_TRUE(is_dir("/old.KRD/clip.KRD"));
}

}  // namespace
