#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

corvex_settings_t corvex_settings;

namespace {

std::once_flag g_dir_once;
std::string g_startup_dir;
std::once_flag g_umask_once;
unsigned g_startup_umask = 022;

void read_startup_dir() {
    // getcwd with a growing buffer: a deep start-up directory must not be cut.
    std::string buf(256, '\0');
    for (;;) {
        if (getcwd(buf.data(), buf.size()) != nullptr) {
            g_startup_dir = buf.c_str();
            return;
        }
        if (errno != ERANGE) {
            g_startup_dir = ".";
            return;
        }
        buf.resize(buf.size() * 2);
    }
}

// Reads the mask without changing it: umask() itself can only be queried by
// setting it, which would race with threads that create files meanwhile.
void read_startup_umask() {
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned mask = 0;
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                g_startup_umask = mask & 0777;
                std::fclose(f);
                return;
            }
        }
        std::fclose(f);
    }
    mode_t old = umask(022);
    umask(old);
    g_startup_umask = old & 0777;
}

}  // namespace

void corvex_capture_startup_state() {
    std::call_once(g_dir_once, read_startup_dir);
    std::call_once(g_umask_once, read_startup_umask);
}

const char* corvex_startup_dir() {
    std::call_once(g_dir_once, read_startup_dir);
    return g_startup_dir.c_str();
}

std::string corvex_startup_path(const char* name) {
    if (name[0] == '/') return name;
    std::string r = corvex_startup_dir();
    if (r.empty() || r.back() != '/') r += '/';
    return r + name;
}

unsigned corvex_startup_umask() {
    std::call_once(g_umask_once, read_startup_umask);
    return g_startup_umask;
}
