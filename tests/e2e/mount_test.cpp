// The program mounted for real: the source tree's folders appear, and the
// process ends cleanly when the file system is unmounted.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/mount_helper.h"

namespace {

using corvex_test::corvex_mount;
using corvex_test::list_dir;
using corvex_test::mount_options;
using corvex_test::stat_path;
using corvex_test::temp_dir;
using names = std::vector<std::string>;

// A source tree with folders at three depths, container files, plain files
// (hidden) and a data directory (hidden).
void make_source_tree(const std::string& src) {
    for (const char* d : {"", "/a", "/a/b", "/a/b/c", "/d", "/clip.KRD"}) mkdir((src + d).c_str(), 0755);
    for (const char* f : {"/notes.txt", "/clip.KRX", "/lower.krx", "/a/sub.KRX", "/a/b/raw.bin", "/clip.IDX"})
        std::ofstream(src + f) << "x";
}

void expect_source_tree(const corvex_mount& m) {
    EXPECT_EQ(list_dir(m.mount_point()), (names{"a", "clip.KRX", "d", "lower.krx"}));
    EXPECT_EQ(list_dir(m.path("a")), (names{"b", "sub.KRX"}));
    EXPECT_EQ(list_dir(m.path("a/b")), (names{"c"}));
    EXPECT_EQ(list_dir(m.path("a/b/c")), (names{}));
    struct stat st;
    EXPECT_EQ(stat_path(m.path("a/b"), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0555u);
    EXPECT_EQ(stat_path(m.path("notes.txt"), &st), ENOENT);
    EXPECT_EQ(stat_path(m.path("a/b/raw.bin"), &st), ENOENT);
}

// The FUSE layer's own arguments pass through; multi- and single-threaded loops behave alike.
class MountArgs : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(MountArgs, ListsSourceFoldersAtEveryDepthAndExitsZeroAfterUnmount) {
    SKIP_WITHOUT_FUSE();
    temp_dir tmp;
    make_source_tree(tmp / "src");
    mount_options o;
    o.extra_args = GetParam();
    corvex_mount m(tmp / "src", o);
    ASSERT_TRUE(m.start()) << m.error();
    expect_source_tree(m);
    EXPECT_EQ(m.unmount(), 0) << m.end_report();
    EXPECT_FALSE(corvex_test::is_mounted(m.mount_point()));
    EXPECT_EQ(m.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Mount, MountArgs,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"-s"},
                                         std::vector<std::string>{"-o", "attr_timeout=0,entry_timeout=0", "-s"}));

TEST(Mount, TerminateSignalUnmountsAndExitsZero) {
    SKIP_WITHOUT_FUSE();
    temp_dir tmp;
    make_source_tree(tmp / "src");
    corvex_mount m(tmp / "src");
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(list_dir(m.mount_point()), (names{"a", "clip.KRX", "d", "lower.krx"}));
    EXPECT_EQ(m.terminate(), 0) << m.end_report();
    EXPECT_FALSE(corvex_test::is_mounted(m.mount_point()));
}

// Without "-f" the FUSE layer forks and changes to "/": a relative source path
// must still name the directory it named at start-up.
TEST(Mount, DaemonisedWithRelativeSourcePathServesTheStartupDirectorysTree) {
    SKIP_WITHOUT_FUSE();
    temp_dir tmp;
    make_source_tree(tmp / "src");
    mount_options o;
    o.foreground = false;
    o.source_arg = "src";
    o.cwd = tmp.path();
    corvex_mount m(tmp / "src", o);
    ASSERT_TRUE(m.start()) << m.error();
    EXPECT_EQ(m.launch_exit_code(), 0);
    expect_source_tree(m);
    EXPECT_EQ(m.unmount(), 0) << m.end_report();
    EXPECT_FALSE(corvex_test::is_mounted(m.mount_point()));
}

TEST(Mount, SourcePathWithEnvironmentReferenceServesTheExpandedDirectory) {
    SKIP_WITHOUT_FUSE();
    temp_dir tmp;
    make_source_tree(tmp / "src");
    mount_options o;
    o.source_arg = "${CVX_E2E_ROOT}/src";
    o.env = {{"CVX_E2E_ROOT", tmp.path()}};
    corvex_mount m(tmp / "src", o);
    ASSERT_TRUE(m.start()) << m.error();
    expect_source_tree(m);
    EXPECT_EQ(m.unmount(), 0) << m.end_report();
}

// Each request may hold a clip's main file and up to 99 chunk files open.
TEST(Mount, RaisesTheSoftOpenFileLimitToTheHardLimit) {
    SKIP_WITHOUT_FUSE();
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to see a change";
    temp_dir tmp;
    make_source_tree(tmp / "src");
    mount_options o;
    o.soft_open_files = 256;
    corvex_mount m(tmp / "src", o);
    ASSERT_TRUE(m.start()) << m.error();
    std::ifstream limits("/proc/" + std::to_string(m.pid()) + "/limits");
    std::string line, soft, hard;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream f(line.substr(std::strlen("Max open files")));
        f >> soft >> hard;
    }
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, lim.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_max));
    EXPECT_EQ(m.unmount(), 0) << m.end_report();
}

// A web client that hangs up mid-answer must not end the mounted process.
TEST(Mount, IgnoresBrokenPipeSignals) {
    SKIP_WITHOUT_FUSE();
    temp_dir tmp;
    make_source_tree(tmp / "src");
    corvex_mount m(tmp / "src");
    ASSERT_TRUE(m.start()) << m.error();
    std::ifstream status("/proc/" + std::to_string(m.pid()) + "/status");
    std::string line;
    unsigned long long ignored = 0;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u) << std::hex << ignored;
    EXPECT_EQ(m.unmount(), 0) << m.end_report();
}

}  // namespace
