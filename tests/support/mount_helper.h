// Running the built corvex program from tests: one-shot runs with captured
// output, and real mounts with bounded waits and a teardown that never leaves a
// mount behind.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace corvex_test {

using env_list = std::vector<std::pair<std::string, std::string>>;

struct run_options {
    std::string cwd;                      // empty: the test's own
    env_list env;                         // added to (or replacing in) the test's environment
    long soft_open_files = 0;             // non-zero: soft RLIMIT_NOFILE of the child
    std::chrono::milliseconds timeout{20000};
};

struct process_result {
    int exit_code = -1;                   // -1 when killed after the time-out or by a signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs CORVEX_BINARY with the given arguments (argv[0] is added) to its end.
process_result run_corvex(const std::vector<std::string>& args, const run_options& opts = {});

// Runs any program (argv[0] is the path or a name looked up in PATH).
process_result run_program(const std::vector<std::string>& argv, const run_options& opts = {});

// Runs `/bin/sh -c command` in UTC and the C locale, killed after timeout_s seconds.
process_result run_shell(const std::string& command, int timeout_s = 30);

using corvex::test::temp_dir;

// The name a clip's frame file has in its mounted directory, e.g. "A001_000003.dng".
std::string frame_name(const std::string& clip_base, int frame);

// True when /dev/fuse opens and fusermount is present: mount tests skip otherwise.
bool fuse_available();

// Skips the calling gtest when fuse_available() is false.
#define SKIP_WITHOUT_FUSE() \
    if (!corvex_test::fuse_available()) GTEST_SKIP() << "no usable /dev/fuse"

// True when /proc/self/mountinfo lists path as a mount point.
bool is_mounted(const std::string& path);

// Runs fn in a forked child and returns what it returned, or nothing when it
// did not finish in time (the child is then killed). Keeps a hung request on
// the mount from hanging the test.
std::optional<std::string> run_in_child(const std::function<std::string()>& fn,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Names in a directory (without "." and ".."), sorted; nothing when the listing
// failed or timed out.
std::optional<std::vector<std::string>> list_dir(const std::string& path,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// errno of stat(path), 0 on success; nothing on time-out. st receives the result.
std::optional<int> stat_path(const std::string& path, struct stat* st,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Reads a file to its end in reads of the buffer's size (open flags added to
// O_RDONLY); the byte count, or -1 when it does not open or a read fails.
int64_t read_to_end(const std::string& path, std::vector<char>& buf, int flags = 0);

struct mount_options {
    std::vector<std::string> extra_args;  // after the mount point, e.g. {"-s"}
    bool foreground = true;               // pass "-f"; without it the program daemonises
    std::string source_arg;               // text after "--krx-dir="; empty: the source dir given
    std::string cwd;                      // empty: an empty directory of its own (no focus-pixel maps)
    env_list env;
    long soft_open_files = 0;             // non-zero: start the program with this soft RLIMIT_NOFILE
    std::vector<std::string> launcher;    // runs the program through this command, e.g. {"setpriv", ...}
    // Text after "--port="; empty: no such option (the program's own 8000). The
    // default lets the system pick a free loopback port, so mounts running at
    // once never compete for one (web_port() tells which).
    std::string port = "127.0.0.1:0";
    std::chrono::milliseconds mount_timeout{10000};
    std::chrono::milliseconds exit_timeout{10000};
};

// One corvex process serving source_dir on a fresh temporary mount point.
class corvex_mount {
public:
    corvex_mount(std::string source_dir, mount_options opts = {});
    ~corvex_mount();
    corvex_mount(const corvex_mount&) = delete;
    corvex_mount& operator=(const corvex_mount&) = delete;

    // Starts the program and waits until the mount appears. False (with the
    // reason in error()) when it exits first or the wait times out.
    bool start();
    // Lets the program read what the kernel queued (see settle), then
    // fusermount -u and waits for the program to end; its exit code, or -1
    // when it had to be forced (fusermount -uz, kill).
    int unmount();
    // SIGTERM instead of fusermount; same result as unmount().
    int terminate();

    const std::string& mount_point() const { return mount_point_; }
    std::string path(const std::string& rel) const { return mount_point_ + "/" + rel; }
    std::string stdout_text() const;
    std::string stderr_text() const;
    // How the program ended in the last unmount() or terminate() (its exit
    // code, the signal that killed it, or that it had to be forced down),
    // followed by its standard error: what a failed clean end should print.
    std::string end_report() const;
    const std::string& error() const { return error_; }
    // Exit code of the launching process in daemon mode (0 when it forked well).
    int launch_exit_code() const { return launch_exit_; }
    // The serving process while it runs, else -1.
    pid_t pid() const { return pid_; }
    // The TCP port the program's web interface listens on, once it listens;
    // 0 when it does not within the time-out.
    int web_port(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    // Returns once the program has read every request the kernel queued before.
    void settle();
    int wait_for_exit(std::chrono::milliseconds timeout);
    int wait_until_down();
    void force_down();

    std::string source_dir_;
    mount_options opts_;
    temp_dir dir_;
    std::string mount_point_;
    pid_t pid_ = -1;            // the serving process (the daemon in daemon mode)
    bool daemon_ = false;
    int launch_exit_ = -1;
    std::string error_;
    std::string end_ = "not stopped yet";
};

}  // namespace corvex_test
