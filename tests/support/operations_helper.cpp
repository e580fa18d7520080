/*
 * Runs the file-system operations in-process on a source tree in a temporary directory. The
 * fixture points the settings at that tree and empties the caches before and after each test, so
 * that entries from one test don't reach the next. The free functions open, read and release with
 * a file handle of their own, and expected_dng assembles, from the clip's own frame record, the
 * bytes that a read can be compared with.
 */
#include "support/operations_helper.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "container/clip_index.h"
#include "container/frame_headers.h"
#include "fs/fs_operations.h"
#include "fs/image_cache.h"
#include "fs/name_map.h"
#include "fs/read_ahead.h"
#include "common/settings.h"
#include "fs/stat_cache.h"
#include "processing/focus_pixels.h"
#include "writers/clip_wav.h"
#include "writers/dng_header.h"

namespace corvex::test {

void operations_test::SetUp() {
    root_ = dir_.path();
    // Taken before the stores below, so that the values put back later are the ones from before
    // the test.
    saved_.emplace();
    // root_ is a member so that the characters passed here stay alive until TearDown has put the
    // settings back.
    corvex_settings.krx_dir.store(root_.data());
    corvex_settings.name_scheme.store(0);
    read_ahead_stop();
    image_buffer_free_all();
    stat_cache_free_all();
    name_map_free_all();
    wav_free_all();
    clip_index_free_all();
    focus_pixels_set_map_dir(dir_.path().c_str());
}

void operations_test::TearDown() {
    // Nothing produced ahead may outlive the test's tree and cache.
    read_ahead_stop();
    image_buffer_free_all();
    stat_cache_free_all();
    name_map_free_all();
    wav_free_all();
    clip_index_free_all();
    focus_pixels_set_map_dir(nullptr);
    free_focus_pixel_maps();
    saved_.reset();
}

namespace {

int collect(void* buf, const char* name, const struct stat*, off_t) {
    // buf is the vector op_list passes in; returning 0 lets the listing go on to the next entry.
    static_cast<std::vector<std::string>*>(buf)->emplace_back(name);
    return 0;
}

}  // namespace

std::vector<std::string> op_list(const std::string& path) {
    std::vector<std::string> names;
    int r = corvex_readdir(path.c_str(), &names, collect, 0, nullptr);
    if (r != 0) return {"<error " + std::to_string(r) + ">"};
    return names;
}

int op_stat(const std::string& path, struct stat* st) { return corvex_getattr(path.c_str(), st); }

int op_read_all(const std::string& path, bytes* out, uint64_t piece) {
    out->clear();
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    int r = corvex_open(path.c_str(), &fi);
    if (r != 0) return r;
    bytes buf(piece);
    uint64_t off = 0;
    for (;;) {
        int n = corvex_read(path.c_str(), reinterpret_cast<char*>(buf.data()), piece, off_t(off), &fi);
        if (n < 0) {
            // The handle is released on this path too; *out keeps the pieces read before the
            // error.
            corvex_release(path.c_str(), &fi);
            return n;
        }
        if (n == 0) break;
        out->insert(out->end(), buf.begin(), buf.begin() + n);
        // Advances by what was read, not by piece, so a short read neither ends the loop nor
        // leaves a gap.
        off += uint64_t(n);
    }
    return corvex_release(path.c_str(), &fi);
}

int op_read_range(const std::string& path, uint64_t offset, uint64_t size, bytes* out) {
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    int r = corvex_open(path.c_str(), &fi);
    if (r != 0) return r;
    // With this filler, bytes that the read counts but doesn't write stand out, where zeros could
    // pass for samples.
    out->assign(size, 0xA5);
    int n = corvex_read(path.c_str(), reinterpret_cast<char*>(out->data()), size, off_t(offset), &fi);
    out->resize(n > 0 ? size_t(n) : 0);
    corvex_release(path.c_str(), &fi);
    return n;
}

bytes expected_dng(const std::string& krx_path, int frame, const std::string& reel,
                   const std::vector<uint16_t>& samples, const frame_correction& correct) {
    frame_headers h{};
    EXPECT_EQ(krx_get_frame_headers(krx_path.c_str(), frame, &h), 1);
    std::vector<uint16_t> corrected = samples;
    if (correct) correct(&h, &corrected);
    bytes out(DNG_HEADER_SIZE);
    build_dng_header(&h, out.data(), out.size(), 0, reel.c_str());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(corrected.data());
    out.insert(out.end(), p, p + corrected.size() * 2);
    return out;
}

// Entries in /proc/self/fd are named by number, so skipping a leading dot drops just "." and "..".
// Gives -1 when the directory can't be opened.
int open_descriptor_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n - 1;  // the listing's own descriptor
}

}  // namespace corvex::test
