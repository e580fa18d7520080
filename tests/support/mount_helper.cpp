/*
 * Starts programs in child processes and drives real mounts for tests, with a deadline on nearly
 * every wait. spawn forks with output sent to files, and wait_until polls for the exit;
 * run_program joins the two for one-shot runs. For a mount, start() spawns the program and polls
 * the mount table, and unmount() and terminate() first call settle(), then trigger the stop and
 * share wait_until_down(). pid_ links these steps: it is positive only while there is a process
 * still to be reaped. Requests that touch the mount go through run_in_child, so that a hung
 * filesystem blocks a disposable child and not the test.
 */
#include "support/mount_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/clip_writer.h"

namespace corvex_test {

namespace {

using clock_type = std::chrono::steady_clock;

std::string read_file(const std::string& path) { return corvex::test::text_of(corvex::test::read_file(path)); }

// fork + exec with the child's output going to files. Returns the pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const run_options& opts, const std::string& out_path,
            const std::string& err_path) {
    // Built before the fork, so the child allocates nothing for it. The pointers refer to argv's
    // own strings, and execvp needs the closing null.
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = fork();
    // The parent leaves here with the child's pid, and a failed fork leaves with -1.
    if (pid != 0) return pid;
    // Child: only simple calls until exec.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    // Only the soft limit changes. A value above the hard limit makes setrlimit fail, and the
    // child ends with 126.
    if (opts.soft_open_files > 0) {
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(opts.soft_open_files);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    // Files need no reader, so a child with much output cannot block as it would on a full pipe.
    // They are opened after the chdir, so a relative path would resolve against opts.cwd.
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(cargv[0], cargv.data());
    // Reached only when exec fails. As in a shell, 127 means the program could not be run, while
    // 126 above marks a failed set-up step.
    _exit(127);
}

// Waits for pid until the deadline; the exit code, -1 for a signal, nothing on
// time-out. how, when given, receives the status in words.
std::optional<int> wait_until(pid_t pid, clock_type::time_point deadline, std::string* how = nullptr) {
    // The status is checked before the deadline, so a child that has already ended is reaped even
    // when the deadline has passed. On a time-out, how keeps its old text.
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid && how) {
            *how = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                     : "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                           strsignal(WTERMSIG(status)) + ")";
        }
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // An error such as ECHILD gives the same -1 as death by a signal, but leaves how unset.
        if (r < 0 && errno != EINTR) return -1;
        if (clock_type::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// SIGKILL cannot be caught, so the wait here has no deadline. Reaping removes the zombie, and the
// constant -1 lets callers use the result directly as an exit code.
int kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

// Children of this process named corvex: the daemon after its launcher exited
// (this process is its subreaper).
pid_t find_adopted_corvex() {
    const std::string me = std::to_string(getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Only the all-digit entries of /proc are processes.
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream st(e.path() / "status");
        std::string line, comm, ppid;
        while (std::getline(st, line)) {
            // The label is five characters long, so the search for the value starts at 5:
            // "Name:\tcorvex" gives "corvex".
            if (line.rfind("Name:", 0) == 0) comm = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("PPid:", 0) == 0) ppid = line.substr(line.find_first_not_of(" \t", 5));
        }
        // The parent check keeps out corvex processes that belong to other tests running at the
        // same time.
        if (comm == "corvex" && ppid == me) return std::stoi(name);
    }
    return -1;
}

}  // namespace

process_result run_program(const std::vector<std::string>& argv, const run_options& opts) {
    temp_dir tmp;
    process_result r;
    pid_t pid = spawn(argv, opts, tmp / "out", tmp / "err");
    // A failed fork returns the defaults: exit code -1, timed_out false and no output.
    if (pid < 0) return r;
    auto code = wait_until(pid, clock_type::now() + opts.timeout);
    if (code) {
        r.exit_code = *code;
    } else {
        r.timed_out = true;
        r.exit_code = kill_and_reap(pid);
    }
    // Read after the child has been reaped and before tmp goes out of scope. After a time-out this
    // still returns what the child had written.
    r.out = read_file(tmp / "out");
    r.err = read_file(tmp / "err");
    return r;
}

process_result run_corvex(const std::vector<std::string>& args, const run_options& opts) {
    std::vector<std::string> argv{CORVEX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, opts);
}

process_result run_shell(const std::string& command, int timeout_s) {
    run_options o;
    o.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
    o.timeout = std::chrono::seconds(timeout_s);
    return run_program({"/bin/sh", "-c", command}, o);
}

std::string frame_name(const std::string& clip_base, int frame) {
    // Six digits is a minimum width: frame 3 gives "_000003.dng". The 16 bytes hold even a
    // ten-digit frame number: 1 + 10 + 4 characters and the terminator.
    char digits[16];
    std::snprintf(digits, sizeof digits, "_%06d.dng", frame);
    return clip_base + digits;
}

bool fuse_available() {
    int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0) return false;
    close(fd);
    return access("/bin/fusermount", X_OK) == 0 || access("/usr/bin/fusermount", X_OK) == 0;
}

bool is_mounted(const std::string& path) {
    // Reading the kernel's table sends no request to the mounted filesystem, so this answers even
    // when the program serving it hangs. The comparison is exact, so path must be spelled as the
    // kernel lists it, without a trailing slash.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Fields: id parent major:minor root mount-point ...
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        f >> id >> parent >> dev >> root >> point;
        if (point == path) return true;
    }
    return false;
}

std::optional<std::string> run_in_child(const std::function<std::string()>& fn, std::chrono::milliseconds timeout) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // fn works on the child's copy of memory, so changes it makes to captured variables are
        // lost. Only the returned bytes reach the parent.
        std::string s = fn();
        const char* p = s.data();
        std::size_t left = s.size();
        // A pipe may take fewer bytes than offered, so the rest is written in further rounds.
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(0);
    }
    // The parent must drop its write end, or read would never report the end of the data after the
    // child exits.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    const auto deadline = clock_type::now() + timeout;
    std::string result;
    bool done = false;
    while (!done) {
        // Recomputed on each round, so many small reads or interrupted polls cannot stretch the
        // total beyond timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) result.append(buf, static_cast<std::size_t>(n));
        else done = true;
    }
    close(fds[0]);
    if (!done) {
        kill_and_reap(pid);
        return std::nullopt;
    }
    // The end of the data comes just before the child's exit, so the exit gets one more second.
    auto code = wait_until(pid, deadline + std::chrono::seconds(1));
    if (!code) kill_and_reap(pid);
    // An empty optional also compares unequal to 0, so a time-out, a signal and a non-zero exit
    // all return nothing.
    if (code != 0) return std::nullopt;
    return result;
}

std::optional<std::vector<std::string>> list_dir(const std::string& path, std::chrono::milliseconds timeout) {
    auto text = run_in_child(
        [&]() -> std::string {
            DIR* d = opendir(path.c_str());
            // The first byte tells a failed opendir ("E") from a success ("O"), so an empty
            // directory gives an empty list and not a failure. Names a and b travel as "Oa\nb\n".
            if (d == nullptr) return "E";
            std::string s = "O";
            while (const dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                s += e->d_name;
                s += '\n';
            }
            closedir(d);
            return s;
        },
        timeout);
    if (!text || text->empty() || (*text)[0] != 'O') return std::nullopt;
    std::vector<std::string> names;
    std::istringstream in(text->substr(1));
    std::string name;
    while (std::getline(in, name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<int> stat_path(const std::string& path, struct stat* st, std::chrono::milliseconds timeout) {
    auto text = run_in_child(
        [&]() -> std::string {
            struct stat s;
            std::memset(&s, 0, sizeof s);
            // errno is copied at once, before later calls can change it. It travels ahead of the
            // raw struct, whose layout is the same on both sides because the child is a fork of
            // this process.
            int e = ::stat(path.c_str(), &s) == 0 ? 0 : errno;
            std::string out(reinterpret_cast<const char*>(&e), sizeof e);
            out.append(reinterpret_cast<const char*>(&s), sizeof s);
            return out;
        },
        timeout);
    // The exact size is required before copying. On a time-out st is left untouched; when stat
    // fails it receives the child's copy, which was zeroed beforehand.
    if (!text || text->size() != sizeof(int) + sizeof(struct stat)) return std::nullopt;
    int e = 0;
    std::memcpy(&e, text->data(), sizeof e);
    std::memcpy(st, text->data() + sizeof e, sizeof *st);
    return e;
}

// mount_point_ is built from dir_, so dir_ must stay declared before it in the class.
corvex_mount::corvex_mount(std::string source_dir, mount_options opts)
    : source_dir_(std::move(source_dir)), opts_(std::move(opts)), mount_point_(dir_ / "mnt") {
    mkdir(mount_point_.c_str(), 0755);
    if (opts_.cwd.empty()) {
        opts_.cwd = dir_ / "cwd";
        mkdir(opts_.cwd.c_str(), 0755);
    }
}

corvex_mount::~corvex_mount() {
    // Either condition alone is enough: a process may run without a mount, and a mount may outlive
    // its process.
    if (pid_ > 0 || is_mounted(mount_point_)) force_down();
}

std::string corvex_mount::stdout_text() const { return read_file(dir_ / "stdout"); }
std::string corvex_mount::stderr_text() const { return read_file(dir_ / "stderr"); }

bool corvex_mount::start() {
    // A launcher comes first and so becomes the program that is executed, with the corvex command
    // line as its arguments.
    std::vector<std::string> argv = opts_.launcher;
    argv.push_back(CORVEX_BINARY);
    if (opts_.foreground) argv.push_back("-f");
    argv.push_back("--krx-dir=" + (opts_.source_arg.empty() ? source_dir_ : opts_.source_arg));
    if (!opts_.port.empty()) argv.push_back("--port=" + opts_.port);
    argv.push_back(mount_point_);
    argv.insert(argv.end(), opts_.extra_args.begin(), opts_.extra_args.end());
    daemon_ = !opts_.foreground;
    // The daemon's launcher exits at once; adopting the daemon lets us wait for it.
    if (daemon_) prctl(PR_SET_CHILD_SUBREAPER, 1);
    run_options how;
    how.cwd = opts_.cwd;
    how.env = opts_.env;
    how.soft_open_files = opts_.soft_open_files;
#ifdef CORVEX_TSAN_SUPPRESSIONS
    // Options already in the environment are kept and the suppressions file is appended, since the
    // child's variable replaces the inherited one.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    how.env.push_back({"TSAN_OPTIONS", std::string(tsan ? tsan : "") + " suppressions=" CORVEX_TSAN_SUPPRESSIONS});
#endif
#ifdef CORVEX_LSAN_SUPPRESSIONS
    const char* lsan = std::getenv("LSAN_OPTIONS");
    how.env.push_back({"LSAN_OPTIONS", std::string(lsan ? lsan : "") + " suppressions=" CORVEX_LSAN_SUPPRESSIONS});
#endif
    pid_ = spawn(argv, how, dir_ / "stdout", dir_ / "stderr");
    if (pid_ < 0) {
        error_ = "fork failed";
        return false;
    }
    const auto deadline = clock_type::now() + opts_.mount_timeout;
    while (!is_mounted(mount_point_)) {
        int status = 0;
        // In daemon mode the launching process is reaped once. After that launch_exit_ is 0 and
        // pid_ no longer names a child, so waiting for it again would only fail.
        if (!daemon_ || launch_exit_ < 0) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                // In the foreground any exit before the mount is a failure. A daemon's launcher is
                // expected to exit with 0, so only another code ends the wait.
                if (!daemon_ || code != 0) {
                    pid_ = -1;
                    error_ = "corvex exited with " + std::to_string(code) + " before mounting: " + stderr_text();
                    return false;
                }
                launch_exit_ = code;
            }
        }
        if (clock_type::now() >= deadline) {
            error_ = "mount did not appear in time: " + stderr_text();
            force_down();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (daemon_) {
        // The mount can appear before the launching process has exited. The daemon becomes a child
        // of this process only after that exit, so the wait must come before the search.
        if (launch_exit_ < 0) {
            auto code = wait_until(pid_, clock_type::now() + opts_.exit_timeout);
            launch_exit_ = code.value_or(-1);
        }
        pid_ = find_adopted_corvex();
        if (pid_ < 0) {
            error_ = "daemon not found";
            force_down();
            return false;
        }
    }
    return true;
}

namespace {

// Inodes of the sockets the process holds open.
std::vector<std::string> socket_inodes(pid_t pid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char target[128];
        // readlink adds no terminator, hence the byte kept free. Entries that are not links, such
        // as "." and "..", fail and are skipped.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // The prefix has 8 characters and the closing bracket 1: "socket:[12345]" has n = 14, so 5
        // digits are copied.
        if (std::strncmp(target, "socket:[", 8) == 0) out.emplace_back(target + 8, size_t(n) - 9);
    }
    closedir(d);
    return out;
}

// The local port of a listening socket with one of these inodes, or 0.
int listening_port(const std::vector<std::string>& inodes) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column headings.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            // State 0A is TCP's listening state, so connections already accepted by the program do
            // not match.
            if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            // The port is the hexadecimal text after the last colon: "0100007F:1F90" gives 8000.
            return int(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return 0;
}

}  // namespace

int corvex_mount::web_port(std::chrono::milliseconds timeout) const {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        // Looked up afresh on each round, because the program may open its socket after the mount
        // appears.
        if (pid_ > 0)
            if (int port = listening_port(socket_inodes(pid_))) return port;
        if (clock_type::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int corvex_mount::wait_for_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        end_ = "not running";
        return -1;
    }
    auto code = wait_until(pid_, clock_type::now() + timeout, &end_);
    // -2 keeps a time-out apart from the -1 of a signal. pid_ stays set so that force_down can
    // still stop the process.
    if (!code) {
        end_ = "still running after " + std::to_string(timeout.count()) + " ms, forced down";
        return -2;
    }
    // The pid has been reaped and may be reused by the system, so it must not be signalled again.
    pid_ = -1;
    return *code;
}

std::string corvex_mount::end_report() const {
    return "corvex " + end_ + "; its standard error:\n" + stderr_text();
}

// The kernel sends the release of a closed file or directory in the
// background: closedir returns before the program has read it. Requests still
// unread when the program stops serving (a stop signal) or the kernel ends the
// connection (an unmount) are never delivered, and libfuse keeps a record of
// each open directory until its release comes; left, it is a leak that the
// sanitizer builds report at exit. A lookup of a name that does not exist is
// never answered from the kernel's caches, and the kernel hands a few
// background requests over in order with the others, so once the lookup is
// answered every earlier release has been read (and is then handled before
// the program ends).
void corvex_mount::settle() {
    struct stat st;
    // The answer is ignored, because only the round trip matters. It runs in a child, so a program
    // that no longer answers costs at most about five seconds.
    stat_path(path(".corvex-test-settle"), &st, std::chrono::seconds(5));
}

int corvex_mount::unmount() {
    settle();
    // The result is not checked here: if the unmount fails, the program keeps running and
    // wait_until_down reports the time-out.
    run_program({"fusermount", "-u", mount_point_});
    return wait_until_down();
}

int corvex_mount::terminate() {
    settle();
    if (pid_ > 0) kill(pid_, SIGTERM);
    return wait_until_down();
}

int corvex_mount::wait_until_down() {
    int code = wait_for_exit(opts_.exit_timeout);
    if (code != -2 && is_mounted(mount_point_)) end_ += ", leaving the mount behind";
    // A clean exit still counts as forced when the mount remains: exit code 0 with a mount left
    // gives -1, and end_ says "exited with 0, leaving the mount behind".
    if (code == -2 || is_mounted(mount_point_)) {
        force_down();
        return -1;
    }
    return code;
}

void corvex_mount::force_down() {
    // The lazy unmount (-z) detaches the mount point even while it is in use. It comes first, so
    // the process is stopped with its mount already detached; SIGTERM then gets two seconds before
    // SIGKILL.
    if (is_mounted(mount_point_)) {
        run_options quick;
        quick.timeout = std::chrono::seconds(5);
        run_program({"fusermount", "-uz", mount_point_}, quick);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!wait_until(pid_, clock_type::now() + std::chrono::seconds(2))) kill_and_reap(pid_);
        pid_ = -1;
    }
}

int64_t read_to_end(const std::string& path, std::vector<char>& buf, int flags) {
    // buf must not be empty: a read of zero bytes returns 0, which would look like the end of the
    // file.
    int fd = open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) return -1;
    int64_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) total += n;
    close(fd);
    // A failed read discards the bytes counted so far, so a partial total is not mistaken for the
    // file's size.
    return n < 0 ? -1 : total;
}

}  // namespace corvex_test
