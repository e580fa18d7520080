// Program entry: options into the settings record, source-directory checks,
// then the FUSE loop until the file system is unmounted.
#include <fuse.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container/clip_index.h"
#include "fs/image_cache.h"
#include "fs/name_map.h"
#include "fs/operations_table.h"
#include "fs/options.h"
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

// fuse_main_real without its one flaw here: fuse_setup mounts and (without
// "-f") forks into the background, so the web thread must start after it or it
// would stay behind in the parent that exits.
int serve(struct fuse_args* args) {
    char* mountpoint = nullptr;
    int multithreaded = 0;
    struct fuse* fuse = fuse_setup(args->argc, args->argv, &corvex_operations, sizeof corvex_operations,
                                   &mountpoint, &multithreaded, nullptr);
    if (fuse == nullptr) return 1;
    corvex_hook_webgui_start();
    int r = multithreaded ? fuse_loop_mt(fuse) : fuse_loop(fuse);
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
