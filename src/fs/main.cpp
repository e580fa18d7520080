// Program entry: options into the settings record, source-directory checks,
// then the FUSE loop until the file system is unmounted.
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "container/clip_index.h"
#include "fs/image_cache.h"
#include "fs/name_map.h"
#include "fs/operations_table.h"
#include "fs/options.h"
#include "fs/read_ahead.h"
#include "common/settings.h"
#include "fs/startup_hooks.h"
#include "fs/stat_cache.h"
#include "writers/clip_wav.h"

namespace {

// Every request may open a clip's main file and up to 99 chunk files, on as
// many worker threads as the FUSE layer starts; the usual soft limit of 1024 is
// soon used up.
void raise_open_file_limit() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The FUSE loop checks its exit flag and then waits; a stop signal that lands
// between the two is seen only when the next request comes, so Ctrl-C or
// SIGTERM could leave the mount up. Our handler sets the same flag and wakes a
// thread that interrupts the loop again until it has returned.
class stop_signals {
public:
    explicit stop_signals(struct fuse* fuse) {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        fuse_ = fuse;
        loop_thread_ = pthread_self();
        nudger_ = std::thread([this] { nudge_until_done(); });
        struct sigaction sa {};
        sa.sa_handler = on_signal;  // no SA_RESTART: the loop's wait must be interrupted
        sigemptyset(&sa.sa_mask);
        for (int signo : {SIGHUP, SIGINT, SIGTERM}) sigaction(signo, &sa, nullptr);
    }
    ~stop_signals() {
        if (!nudger_.joinable()) return;
        // The nudger first, then the default actions: a nudge sent after them
        // would kill the process before it unmounts and frees its caches.
        done_.store(true);
        nudger_.join();
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        for (int signo : {SIGHUP, SIGINT, SIGTERM}) sigaction(signo, &sa, nullptr);
        close(pipe_[1]);
        close(pipe_[0]);
        fuse_ = nullptr;
    }
    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

private:
    static void on_signal(int) {
        int saved = errno;
        if (struct fuse* f = fuse_.load()) fuse_exit(f);
        char b = 1;
        ssize_t r = write(pipe_[1], &b, 1);
        (void)r;
        errno = saved;
    }
    void nudge_until_done() {
        for (;;) {
            char b;
            ssize_t r = read(pipe_[0], &b, 1);
            if (r == 0 || done_.load()) return;
            if (r == 1) break;
            if (errno != EAGAIN && errno != EINTR) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        while (!done_.load()) {
            pthread_kill(loop_thread_, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static inline std::atomic<struct fuse*> fuse_{nullptr};
    static inline int pipe_[2] = {-1, -1};
    pthread_t loop_thread_{};
    std::atomic<bool> done_{false};
    std::thread nudger_;
};

// fuse_main_real without its one flaw here: fuse_setup mounts and (without
// "-f") forks into the background, so the web thread must start after it or it
// would stay behind in the parent that exits.
int serve(struct fuse_args* args) {
    char* mountpoint = nullptr;
    int multithreaded = 0;
    struct fuse* fuse = fuse_setup(args->argc, args->argv, &corvex_operations, sizeof corvex_operations,
                                   &mountpoint, &multithreaded, nullptr);
    if (fuse == nullptr) return 1;
    read_ahead_serving();
    corvex_hook_webgui_start();
    int r;
    {
        stop_signals stopping(fuse);
        r = multithreaded ? fuse_loop_mt(fuse) : fuse_loop(fuse);
    }
    fuse_teardown(fuse, mountpoint);
    return r == -1 ? 1 : 0;
}

int start_and_serve(struct fuse_args* args) {
    if (corvex_settings.version.load() != 0) {
        std::printf("Version: %s\n", "UNKNOWN");
        std::printf("Date:    %s\n", "UNKNOWN");
        return 1;
    }
    char* given = corvex_settings.krx_dir.load();
    if (given == nullptr) {
        std::fprintf(stderr, "Corvex: no krx path specified\n");
        print_usage();
        return 1;
    }
    corvex_hook_build_ev_tables();

    std::string dir;
    if (!corvex_resolve_source_dir(given, &dir)) {
        std::fprintf(stderr, "Corvex: krx path is not a directory\n");
        return 1;
    }
    char* copy = strdup(dir.c_str());
    if (copy == nullptr) {
        std::fprintf(stderr, "Corvex: krx path is not a directory\n");
        return 1;
    }
    corvex_settings.krx_dir.store(copy);
    std::free(given);

    // Modes the kernel sends for create and mkdir are already masked by the
    // caller's umask; ours must not mask them again.
    umask(0);
    return serve(args);
}

void shut_down(struct fuse_args* args) {
    fuse_opt_free_args(args);
    corvex_hook_webgui_stop();
    // Productions ahead of a reader may still run: they map their names with
    // the source directory's text and fill cache entries.
    read_ahead_stop();
    // No other thread runs any more; nothing reads these texts after this.
    std::free(corvex_settings.krx_dir.exchange(nullptr));
    std::free(corvex_settings.port.exchange(nullptr));
    corvex_hook_stripes_free_all();
    image_buffer_free_all();
    name_map_free_all();
    stat_cache_free_all();
    wav_free_all();
    clip_index_free_all();
    corvex_hook_free_focus_pixel_maps();
}

}  // namespace

int main(int argc, char** argv) {
    corvex_capture_startup_state();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client that closes its connection early must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    corvex_option_values values;
    if (corvex_parse_options(&args, &values) == -1) {
        // Nothing else to undo: the parser has freed its own argument copy.
        std::free(values.krx_dir);
        std::free(values.port);
        return 1;
    }
    corvex_store_settings(values);

    int result = start_and_serve(&args);
    shut_down(&args);
    return result;
}
