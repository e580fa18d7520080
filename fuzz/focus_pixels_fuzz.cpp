// Arbitrary bytes as a focus-pixel map file, repaired onto a frame whose size,
// pan offsets and black level come from the first bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "processing/focus_pixels.h"
#include "support/temp_dir.h"

namespace {

const std::string& work_dir() {
    static const corvex::test::temp_dir dir;  // one directory for the whole run
    return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const int w = 1 + data[0] % 48, h = 1 + data[1] % 48;
    frame_headers hdr{};
    hdr.idnt.camera_model = 0xf0;
    hdr.rawi.width = uint16_t(w);
    hdr.rawi.height = uint16_t(h);
    hdr.rawi.raw_info.raw_width = 64;
    hdr.rawi.raw_info.raw_height = 64;
    hdr.rawi.raw_info.black_level = data[2] * 80 - 2000;  // a few levels above the limit too
    hdr.vidf.pan_x = data[3] % 24;
    hdr.vidf.pan_y = data[4] % 24;
    const int mode = data[5] & 1;

    focus_pixels_set_map_dir(work_dir().c_str());
    if (FILE* f = std::fopen((work_dir() + "/f0_64x64.fpm").c_str(), "wb")) {
        std::fwrite(data + 6, 1, size - 6, f);
        std::fclose(f);
    }
    std::vector<uint16_t> frame(size_t(w) * h);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = uint16_t(data[i % size] * 97 + i * 13);
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;  // the "Loading" lines
    (void)quiet;
    fix_focus_pixels(&hdr, frame.data(), mode);
    free_focus_pixel_maps();
    return 0;
}
