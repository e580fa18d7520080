/*
 * Tests how command line arguments become settings, in process and through the real program. The
 * in-process tests parse an argument list into corvex_option_values, copy such values into the
 * global corvex_settings, and check the usage text, the expansion of environment references, the
 * choice of the source directory and the recorded startup state. The Program tests start the
 * executable and compare its exit code and output streams. Environment variables and
 * corvex_settings belong to the whole process, so tests that change them put them back.
 */
#include "fs/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "support/mount_helper.h"

namespace {

using corvex_test::run_corvex;
using corvex_test::temp_dir;

// Parses argv (argv[0] added) and keeps what fuse_opt leaves for the FUSE layer.
struct parsed {
    int result = 0;
    corvex_option_values values{};
    std::vector<std::string> rest;

    explicit parsed(const std::vector<std::string>& args) {
        // Owns the bytes that argv points into. It has to be complete before the pointers are
        // taken, since growing the vector can move the strings.
        std::vector<std::string> storage{"corvex"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        // The closing null pointer is not counted in argc, which is why the size comes from
        // storage and not from argv.
        argv.push_back(nullptr);
        // The macro marks argv as not allocated by the library, so fuse_opt_free_args frees only a
        // list that parsing put in its place.
        struct fuse_args fa = FUSE_ARGS_INIT(static_cast<int>(storage.size()), argv.data());
        result = corvex_parse_options(&fa, &values);
        // Copied into strings of its own, because the list is freed on the next line.
        for (int i = 0; i < fa.argc; ++i) rest.emplace_back(fa.argv[i]);
        fuse_opt_free_args(&fa);
    }
    ~parsed() {
        // The two text values are heap strings owned by this object; free ignores the null of an
        // option that was not given. Do not copy a parsed, as both copies would free the same
        // strings.
        std::free(values.krx_dir);
        std::free(values.port);
    }
    // Building a string from a null pointer is undefined, so a missing value becomes readable text
    // that fails the comparison.
    std::string krx_dir() const { return values.krx_dir ? values.krx_dir : "(null)"; }
};

// Compares the numeric fields, including the double fps. The two text fields are left to the
// caller, and a new field has to be added here or a stray write to it goes unnoticed.
void expect_ints(const corvex_option_values& a, const corvex_option_values& b) {
    EXPECT_EQ(a.name_scheme, b.name_scheme);
    EXPECT_EQ(a.chroma_smooth, b.chroma_smooth);
    EXPECT_EQ(a.badpix, b.badpix);
    EXPECT_EQ(a.stripes, b.stripes);
    EXPECT_EQ(a.dual_iso, b.dual_iso);
    EXPECT_EQ(a.hdr_interpolation_method, b.hdr_interpolation_method);
    EXPECT_EQ(a.hdr_no_fullres, b.hdr_no_fullres);
    EXPECT_EQ(a.hdr_no_alias_map, b.hdr_no_alias_map);
    EXPECT_EQ(a.fps, b.fps);
    EXPECT_EQ(a.deflicker, b.deflicker);
    EXPECT_EQ(a.fix_pattern_noise, b.fix_pattern_noise);
    EXPECT_EQ(a.version, b.version);
}

struct FlagCase {
    const char* arg;
    // A pointer to member lets one table name the target field of each row, and the loop reads or
    // sets it with .* on any instance.
    int corvex_option_values::*field;
    int value;
};

// Every row without a conversion: the row's value lands in its field and nowhere else.
TEST(Options, EachFlagRowStoresItsValueInItsFieldOnly) {
    const FlagCase cases[] = {
        {"--resolve-naming", &corvex_option_values::name_scheme, 1},
        {"--cs2x2", &corvex_option_values::chroma_smooth, 2},
        {"--cs3x3", &corvex_option_values::chroma_smooth, 3},
        {"--cs5x5", &corvex_option_values::chroma_smooth, 5},
        {"--bad-pix", &corvex_option_values::badpix, 1},
        {"--really-bad-pix", &corvex_option_values::badpix, 2},
        {"--stripes", &corvex_option_values::stripes, 1},
        {"--dual-iso-preview", &corvex_option_values::dual_iso, 1},
        {"--dual-iso", &corvex_option_values::dual_iso, 2},
        {"--mean23", &corvex_option_values::hdr_interpolation_method, 1},
        {"--no-alias-map", &corvex_option_values::hdr_no_alias_map, 1},
        {"--fix-pattern-noise", &corvex_option_values::fix_pattern_noise, 1},
        {"--version", &corvex_option_values::version, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        parsed p({c.arg, "mnt"});
        ASSERT_EQ(p.result, 0);
        // Starts from all zeros and sets the one field, so a flag that also touched another field
        // would fail the comparison.
        corvex_option_values expected{};
        expected.*c.field = c.value;
        expect_ints(p.values, expected);
        EXPECT_EQ(p.values.krx_dir, nullptr);
        EXPECT_EQ(p.values.port, nullptr);
        // The flag is consumed by the parser, while the mount point is passed on.
        EXPECT_EQ(p.rest, (std::vector<std::string>{"corvex", "mnt"}));
    }
}

// Rows that store 0 are seen only after a row that set the field.
TEST(Options, LaterArgumentsOverrideEarlierOnes) {
    struct Case {
        std::vector<std::string> args;
        int corvex_option_values::*field;
        int value;
    };
    // Several pairs appear in both orders to show that position decides and not size: "--cs5x5"
    // followed by "--cs2x2" gives 2.
    const Case cases[] = {
        {{"--cs2x2", "--cs5x5"}, &corvex_option_values::chroma_smooth, 5},
        {{"--cs5x5", "--cs2x2"}, &corvex_option_values::chroma_smooth, 2},
        {{"--cs5x5", "--cs3x3"}, &corvex_option_values::chroma_smooth, 3},
        {{"--mean23", "--amaze-edge"}, &corvex_option_values::hdr_interpolation_method, 0},
        {{"--amaze-edge", "--mean23"}, &corvex_option_values::hdr_interpolation_method, 1},
        {{"--no-alias-map", "--alias-map"}, &corvex_option_values::hdr_no_alias_map, 0},
        {{"--alias-map", "--no-alias-map"}, &corvex_option_values::hdr_no_alias_map, 1},
        {{"--dual-iso", "--dual-iso-preview"}, &corvex_option_values::dual_iso, 1},
        {{"--really-bad-pix", "--bad-pix"}, &corvex_option_values::badpix, 1},
        {{"--deflicker=100", "--deflicker=2500"}, &corvex_option_values::deflicker, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        parsed p(c.args);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.values.*c.field, c.value);
    }
}

TEST(Options, BothSourceDirectorySpellingsSetTheSameField) {
    // The spelling with the underscore is still accepted, although the usage text lists only the
    // one with the hyphen.
    for (const char* arg : {"--krx_dir=/data/clips", "--krx-dir=/data/clips"}) {
        SCOPED_TRACE(arg);
        parsed p({arg});
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.krx_dir(), "/data/clips");
    }
}

TEST(Options, PortIsKeptAsText) {
    parsed p({"--port=8081"});
    ASSERT_EQ(p.result, 0);
    ASSERT_NE(p.values.port, nullptr);
    EXPECT_STREQ(p.values.port, "8081");
}

TEST(Options, FrameRateIsParsedAsDouble) {
    struct Case {
        const char* arg;
        double fps;
    };
    // The rates that come out as 0 are still accepted by the parser. 1e999 is too large for a
    // double and ends like inf, unlike text such as "abc", which fails the parse.
    const Case cases[] = {
        {"--fps=23.976", 23.976},
        {"--fps=29.97", 29.97},
        {"--fps=25", 25.0},
        {"--fps=0", 0.0},
        // Non-finite or negative rates mean "the clip's own rate".
        {"--fps=-24", 0.0},
        {"--fps=inf", 0.0},
        {"--fps=nan", 0.0},
        {"--fps=1e999", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        parsed p({c.arg});
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.values.fps, c.fps);  // exact: 23.976 must not pass through a float
    }
}

TEST(Options, IntegerRowStoresTheNumber) {
    parsed p({"--deflicker=2500"});
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.values.deflicker, 2500);
}

TEST(Options, NumberThatDoesNotConvertFailsTheParse) {
    // An empty value counts as a failed conversion and does not stand for 0.
    for (const char* arg : {"--fps=abc", "--fps=", "--deflicker=abc", "--deflicker="}) {
        SCOPED_TRACE(arg);
        parsed p({arg});
        EXPECT_EQ(p.result, -1);
    }
}

TEST(Options, UnmatchedArgumentsReachTheFuseLayerInOrder) {
    // The two Corvex options stand between FUSE arguments, so the test also shows that taking them
    // out leaves no gap.
    parsed p({"mnt", "--stripes", "-f", "-o", "attr_timeout=0", "-s", "--krx-dir=/x", "-d"});
    ASSERT_EQ(p.result, 0);
    // fuse_opt gathers the -o lists into one, placed first; everything else keeps its order.
    EXPECT_EQ(p.rest, (std::vector<std::string>{"corvex", "-o", "attr_timeout=0", "mnt", "-f", "-s", "-d"}));
    EXPECT_EQ(p.values.stripes, 1);
    EXPECT_EQ(p.krx_dir(), "/x");
}

TEST(Options, ArgumentsAfterDoubleDashAreNotOptions) {
    parsed p({"mnt", "--", "--version"});
    ASSERT_EQ(p.result, 0);
    // fuse_opt stops matching at "--", so the flag behind it is left as a plain argument and the
    // field keeps its 0.
    EXPECT_EQ(p.values.version, 0);
}

TEST(Options, StoreCopiesEveryFieldIntoTheSettings) {
    corvex_option_values v{};
    // Allocated with strdup because the strings are later freed with free, through the settings
    // and not through v.
    v.krx_dir = strdup("/src");
    v.port = strdup("9000");
    v.name_scheme = 1;
    v.chroma_smooth = 3;
    v.badpix = 2;
    v.stripes = 1;
    v.dual_iso = 2;
    v.hdr_interpolation_method = 1;
    v.hdr_no_fullres = 1;
    v.hdr_no_alias_map = 1;
    v.fps = 23.976;
    v.deflicker = 3000;
    v.fix_pattern_noise = 1;
    v.version = 1;
    corvex_store_settings(v);
    EXPECT_STREQ(corvex_settings.krx_dir.load(), "/src");
    EXPECT_STREQ(corvex_settings.port.load(), "9000");
    EXPECT_EQ(corvex_settings.name_scheme.load(), 1);
    EXPECT_EQ(corvex_settings.chroma_smooth.load(), 3);
    EXPECT_EQ(corvex_settings.badpix.load(), 2);
    EXPECT_EQ(corvex_settings.stripes.load(), 1);
    EXPECT_EQ(corvex_settings.dual_iso.load(), 2);
    EXPECT_EQ(corvex_settings.hdr_interpolation_method.load(), 1);
    EXPECT_EQ(corvex_settings.hdr_no_fullres.load(), 1);
    EXPECT_EQ(corvex_settings.hdr_no_alias_map.load(), 1);
    // Compared exactly, since the value is stored and loaded as a double without any conversion.
    EXPECT_EQ(corvex_settings.fps.load(), 23.976);
    EXPECT_EQ(corvex_settings.deflicker.load(), 3000);
    EXPECT_EQ(corvex_settings.fix_pattern_noise.load(), 1);
    EXPECT_EQ(corvex_settings.version.load(), 1);
    // exchange takes the pointer out of the settings before it is freed, so no later reader finds
    // a dangling one.
    std::free(corvex_settings.krx_dir.exchange(nullptr));
    std::free(corvex_settings.port.exchange(nullptr));
    // Sets the numeric settings back to 0 for the tests that run after this one in the same
    // process.
    corvex_store_settings(corvex_option_values{});
}

// The %s, %f and %d are literal text that the program prints to show the kind of value, not
// formats to be filled in.
const char* const kUsage =
    "\n"
    "\nCorvex options:\n"
    "    --krx-dir=%s\n"
    "    --port=%s\n"
    "    --resolve-naming\n"
    "    --cs2x2\n"
    "    --cs3x3\n"
    "    --cs5x5\n"
    "    --bad-pix\n"
    "    --really-bad-pix\n"
    "    --stripes\n"
    "    --dual-iso-preview\n"
    "    --dual-iso\n"
    "    --amaze-edge\n"
    "    --mean23\n"
    "    --no-alias-map\n"
    "    --alias-map\n"
    "    --fps=%f\n"
    "    --deflicker=%d\n"
    "    --fix-pattern-noise\n"
    "    --version\n"
    "\n";

TEST(Usage, ListsEveryRowButTheHiddenAliasWithFpsShownAsFloat) {
    testing::internal::CaptureStdout();
    print_usage();
    // Pushes out what is still in the stdio buffer, so that the capture holds the whole text.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsage);
}

// The program itself: exit codes and exact texts on each stream.
struct RunCase {
    const char* name;
    std::vector<std::string> args;  // "@DIR" / "@FILE" stand for an existing directory / file
    std::string out;
    std::string err;
    // Set for messages of which only a part is fixed by the test; the other cases compare the
    // whole error stream.
    bool err_is_substring;
};

const std::string kVersion = "Version: UNKNOWN\nDate:    UNKNOWN\n";

// Every case ends with exit code 1, the version request included. The rows also fix the order of
// the checks: --version wins over a bad or missing source directory, and a missing source prints
// the usage on stdout with its reason on stderr.
TEST(Program, ExitCodesAndMessagesOfStartUpFailures) {
    temp_dir tmp;
    const std::string dir = tmp / "src";
    const std::string file = tmp / "file.KRX";
    mkdir(dir.c_str(), 0755);
    std::ofstream(file) << "x";
    const RunCase cases[] = {
        {"version alone", {"--version"}, kVersion, "", false},
        {"version with source dir and mount point", {"--krx-dir=@DIR", "--cs2x2", "--version", "@DIR"}, kVersion, "", false},
        {"version before the directory test", {"--krx-dir=/no/such/dir", "--version"}, kVersion, "", false},
        {"no arguments", {}, kUsage, "Corvex: no krx path specified\n", false},
        {"mount point only", {"@DIR"}, kUsage, "Corvex: no krx path specified\n", false},
        {"source dir with a blank is no option", {"--krx-dir", "@DIR", "@DIR"}, kUsage,
         "Corvex: no krx path specified\n", false},
        {"source is a file", {"--krx-dir=@FILE", "@DIR"}, "", "Corvex: krx path is not a directory\n", false},
        {"source is missing", {"--krx-dir=/no/such/dir", "@DIR"}, "", "Corvex: krx path is not a directory\n", false},
        {"undefined reference", {"--krx-dir=$CORVEX_SURELY_UNDEFINED", "@DIR"}, "",
         "Corvex: krx path is not a directory\n", false},
        {"number that does not convert", {"--deflicker=abc", "--krx-dir=@DIR", "@DIR"}, "", "--deflicker=abc", true},
        {"fps that does not convert", {"--fps=x", "--krx-dir=@DIR", "@DIR"}, "", "--fps=x", true},
        {"no mount point", {"--krx-dir=@DIR"}, "", "fuse: missing mountpoint parameter", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        // Takes a copy, so filling in the marks leaves the table as it is.
        for (std::string a : c.args) {
            for (auto [mark, value] : {std::pair{"@DIR", dir}, std::pair{"@FILE", file}}) {
                // Replaces the first occurrence of each mark: "--krx-dir=@DIR" becomes the option
                // with the path of the temporary directory.
                auto at = a.find(mark);
                if (at != std::string::npos) a.replace(at, std::strlen(mark), value);
            }
            args.push_back(a);
        }
        auto r = run_corvex(args);
        // Stops here on a timeout, because the exit code and output would then say nothing about
        // the case.
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.out);
        if (c.err_is_substring) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST(Program, SourcePathWithReferenceIsExpandedBeforeTheDirectoryTest) {
    temp_dir tmp;
    mkdir((tmp / "clips").c_str(), 0755);
    // Passing the directory test shows as the FUSE layer's complaint about the mount point.
    corvex_test::run_options opts;
    // Set for the started program through its options, so the environment of the test process
    // stays as it was.
    opts.env = {{"CVX_TEST_ROOT", tmp.path()}};
    auto r = run_corvex({"--krx-dir=${CVX_TEST_ROOT}/clips"}, opts);
    // No mount point is given, so the run fails even when the source is accepted; the error text
    // tells the two outcomes apart.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("krx path is not a directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing mountpoint"), std::string::npos) << r.err;
}

TEST(Program, BadMountPointGivesTheFuseLayersResult) {
    temp_dir tmp;
    // The source directory is valid, which leaves the mount point as the reason for the failure.
    // -f keeps the FUSE process in the foreground.
    auto r = run_corvex({"-f", "--krx-dir=" + tmp.path(), tmp / "no-such-mount-point"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("fuse:"), std::string::npos) << r.err;
}

// Environment references.
class Expansion : public testing::Test {
protected:
    // Provides the three states a reference can meet: a variable with a value, one that is set but
    // empty, and one that is not defined, even if the caller's environment had it.
    void SetUp() override {
        setenv("CVX_A", "alpha", 1);
        setenv("CVX_EMPTY", "", 1);
        unsetenv("CVX_NOPE");
    }
    void TearDown() override {
        unsetenv("CVX_A");
        unsetenv("CVX_EMPTY");
    }
};

TEST_F(Expansion, ReferencesAreReplacedAndUndefinedOnesStayAsWritten) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An empty variable is replaced by nothing and the slashes around it stay, while an undefined
    // one is copied as written. In "%CVX_NOPE%CVX_A%" the second percent sign closes the first
    // name and does not open another, so CVX_A is not replaced.
    const Case cases[] = {
        {"/x/$CVX_A/y", "/x/alpha/y"},
        {"/x/${CVX_A}y", "/x/alphay"},
        {"/x/%CVX_A%/y", "/x/alpha/y"},
        {"$CVX_A$CVX_A", "alphaalpha"},
        {"/x/$CVX_EMPTY/y", "/x//y"},
        {"/x/$CVX_Ay", "/x/$CVX_Ay"},  // the name runs to the first non-name character
        {"/x/$CVX_NOPE/y", "/x/$CVX_NOPE/y"},
        {"/x/${CVX_NOPE}/y", "/x/${CVX_NOPE}/y"},
        {"/x/%CVX_NOPE%/y", "/x/%CVX_NOPE%/y"},
        {"/x/%CVX_NOPE%CVX_A%", "/x/%CVX_NOPE%CVX_A%"},
        {"no references", "no references"},
        {"$", "$"},
        {"$1/x", "$1/x"},
        {"${", "${"},
        {"${CVX_A", "${CVX_A"},
        {"${CVX_A/x}", "${CVX_A/x}"},
        {"%CVX_A", "%CVX_A"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Filled beforehand so that the row with empty input shows the result being written and
        // not merely left empty.
        std::string out = "unchanged";
        ASSERT_TRUE(corvex_expand_env(c.in, &out));
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(Expansion, ResultOf260CharactersOrMoreFails) {
    std::string out;
    EXPECT_TRUE(corvex_expand_env(std::string(259, 'a').c_str(), &out));
    EXPECT_EQ(out.size(), 259u);
    EXPECT_FALSE(corvex_expand_env(std::string(260, 'a').c_str(), &out));
    // "$CVX_A" grows by one character: 254 + "alpha" = 259 fits, 255 + "alpha" does not.
    EXPECT_TRUE(corvex_expand_env((std::string(254, 'a') + "$CVX_A").c_str(), &out));
    EXPECT_FALSE(corvex_expand_env((std::string(255, 'a') + "$CVX_A").c_str(), &out));
    // A single value far longer than the limit has to fail as well, not only a sum of short parts.
    setenv("CVX_LONG", std::string(5000, 'b').c_str(), 1);
    EXPECT_FALSE(corvex_expand_env("/$CVX_LONG", &out));
    // TearDown does not know this variable, so it is removed here.
    unsetenv("CVX_LONG");
}

TEST_F(Expansion, DirectoryNamedWithAReferenceIsUsedUnchanged) {
    temp_dir tmp;
    const std::string literal = tmp / "$CVX_A";
    mkdir(literal.c_str(), 0755);
    // Both directories exist, so an expansion made before the literal path was tested would return
    // "alpha" and fail.
    mkdir((tmp / "alpha").c_str(), 0755);
    std::string out;
    ASSERT_TRUE(corvex_resolve_source_dir(literal.c_str(), &out));
    EXPECT_EQ(out, literal);
}

TEST_F(Expansion, SourcePathFallsBackToItsExpansion) {
    temp_dir tmp;
    mkdir((tmp / "alpha").c_str(), 0755);
    std::string out;
    // No directory has the literal name, so the path is tried again with CVX_A replaced by
    // "alpha".
    ASSERT_TRUE(corvex_resolve_source_dir((tmp / "${CVX_A}").c_str(), &out));
    EXPECT_EQ(out, tmp / "alpha");
}

TEST_F(Expansion, SourcePathThatNamesNoDirectoryIsRefused) {
    temp_dir tmp;
    std::ofstream(tmp / "alpha") << "file";
    // A single name of 300 characters is longer than the 255 bytes that common file systems allow,
    // so it cannot exist, and it exceeds the expansion limit too.
    const std::string deep = tmp.path() + "/" + std::string(300, 'd');
    struct Case {
        std::string path;
    };
    const Case cases[] = {
        {tmp / "alpha"},           // a file
        {tmp / "$CVX_A"},          // expands to that file
        {tmp / "missing"},
        {tmp / "$CVX_NOPE"},
        {""},
        {deep},                    // expansion too long and nothing there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out = "unchanged";
        EXPECT_FALSE(corvex_resolve_source_dir(c.path.c_str(), &out));
        // On failure the output string must keep its old content.
        EXPECT_EQ(out, "unchanged");
    }
}

TEST_F(Expansion, LongSourcePathThatIsADirectoryIsKept) {
    // The 260-character limit is on the expansion only; the given text is tested first.
    temp_dir tmp;
    std::string path = tmp.path();
    // Adds 41 characters a round, a slash and a name of 40, until the path has at least 300. A
    // base of 20 needs seven rounds and ends at 307. Each level is created at once, since mkdir
    // makes only the last directory of a path.
    while (path.size() < 300) {
        path += "/" + std::string(40, 'n');
        mkdir(path.c_str(), 0755);
    }
    std::string out;
    ASSERT_TRUE(corvex_resolve_source_dir(path.c_str(), &out));
    EXPECT_EQ(out, path);
}

TEST(SourceDir, RelativePathIsMadeAbsoluteAgainstTheStartupDirectory) {
    std::string out;
    ASSERT_TRUE(corvex_resolve_source_dir(".", &out));
    // The relative path is joined as given and not normalized, so the "." stays at the end.
    EXPECT_EQ(out, std::string(corvex_startup_dir()) + "/.");
}

TEST(StartupState, PathsResolveAgainstTheStartupDirectory) {
    const std::string dir = corvex_startup_dir();
    // For the root directory the base is empty, so that the expected path starts with one slash
    // and not two.
    const std::string base = dir == "/" ? "" : dir;
    EXPECT_EQ(corvex_startup_path("html_template.html"), base + "/html_template.html");
    EXPECT_EQ(corvex_startup_path("a/b.fpm"), base + "/a/b.fpm");
    // An absolute path is returned without the startup directory in front.
    EXPECT_EQ(corvex_startup_path("/abs/x.fpm"), "/abs/x.fpm");
}

TEST(StartupState, DirectoryAndMaskAreThoseOfTheProcess) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(corvex_startup_dir(), cwd);
    // umask can be read only by setting a new one, so the old mask is put back at once on the next
    // line.
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(corvex_startup_umask(), static_cast<unsigned>(mask));
}

}  // namespace
