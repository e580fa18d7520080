// The one settings record of the process. The web thread writes processing fields
// while producers read them, so every field is a whole atomic value.
#pragma once
#include <atomic>
#include <string>

struct corvex_settings_t {
    std::atomic<char*> krx_dir{nullptr};
    std::atomic<char*> port{nullptr};
    std::atomic<int> name_scheme{0};
    std::atomic<int> chroma_smooth{0};
    std::atomic<int> badpix{0};
    std::atomic<int> stripes{0};
    std::atomic<int> dual_iso{0};
    std::atomic<int> hdr_interpolation_method{0};
    std::atomic<int> hdr_no_fullres{0};
    std::atomic<int> hdr_no_alias_map{0};
    std::atomic<double> fps{0.0};
    std::atomic<int> deflicker{0};
    std::atomic<int> fix_pattern_noise{0};
    std::atomic<int> version{0};
};

extern corvex_settings_t corvex_settings;

// Directory the program was started in: every file the program reads from the
// "current directory" (focus-pixel maps, web template and script) resolves
// against it, because the FUSE layer may change the working directory.
const char* corvex_startup_dir();
// name joined to the start-up directory; an absolute name is returned as given.
std::string corvex_startup_path(const char* name);
// Creation mask in force at start-up (the process later runs with mask 0).
unsigned corvex_startup_umask();
// Records both values above; main calls it before anything can change them.
// Without the call (unit tests) each value is read on first use.
void corvex_capture_startup_state();
