// Read side of the mounted tree: attributes, listings, open, read and release.
// Inside a clip directory the clip's own names (frames, sound, log, preview)
// are produced files. Any other name is a file of the clip's data directory,
// except that one ending in ".dng", ".wav", ".gif" or ".log" that the data
// directory does not hold stands for the clip's produced file of that kind.
#include "fs/fs_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "container/clip_index.h"
#include "container/debug_log.h"
#include "container/frame_headers.h"
#include "common/ascii_case.h"
#include "common/sys_error.h"
#include "common/fault_cleanup.h"
#include "common/malloc_ptr.h"
#include "fs/frame_size.h"
#include "fs/image_cache.h"
#include "fs/fs_operations_internal.h"
#include "fs/name_map.h"
#include "fs/path_mapping.h"
#include "fs/producers.h"
#include "fs/read_ahead.h"
#include "common/settings.h"
#include "fs/stat_cache.h"
#include "writers/clip_wav.h"
#include "writers/dng_header.h"
#include "writers/preview_gif.h"

using namespace corvex_ops;

namespace {

// The name part of is_clip_own_file, for a path directly inside a clip directory.
bool is_own_name_in_clip(const char* path) {
    std::string_view p(path);
    size_t cut = p.find_last_of("/\\");
    if (cut == std::string_view::npos || cut == 0) return false;
    std::string_view name = p.substr(cut + 1), parent = p.substr(0, cut);
    size_t pc = parent.find_last_of("/\\");
    // The clip's display name: its directory's name, which under the
    // container's own name loses its extension (from the first ".").
    std::string_view clip = pc == std::string_view::npos ? parent : parent.substr(pc + 1);
    if (corvex_settings.name_scheme.load() == 0) clip = clip.substr(0, clip.find('.'));
    if (ascii_equal_nocase(name, "_PREVIEW.gif")) return true;
    if (name.size() <= clip.size() || !ascii_equal_nocase(name.substr(0, clip.size()), clip)) return false;
    std::string_view rest = name.substr(clip.size());
    if (ascii_equal_nocase(rest, ".log") || ascii_equal_nocase(rest, ".wav")) return true;
    if (rest.size() < 1 + 6 + 4 || rest[0] != '_' || !ascii_equal_nocase(rest.substr(rest.size() - 4), ".dng")) return false;
    for (char c : rest.substr(1, rest.size() - 5))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

namespace corvex_ops {

bool is_clip_own_file(const char* path) {
    if (kind_of(path) == virtual_kind::none || has_dot_underscore_name(path)) return false;
    krx_of x(path);
    return x.match == KRX_MATCH_PARENT && is_own_name_in_clip(path);
}

bool produced_by_name(const char* path, krx_match match) {
    return has_dot_underscore_name(path) || match == KRX_MATCH_SELF ||
           (match == KRX_MATCH_PARENT && is_own_name_in_clip(path));
}

name_role role_by_data_path(krx_match match, const krd_of& d) {
    if (!d.ok) return name_role::produced;
    if (match == KRX_NO_MATCH) return name_role::data;
    struct stat st;
    return stat(d.get(), &st) == 0 ? name_role::data : name_role::produced;
}

}  // namespace corvex_ops

namespace {

// The frame's time: recording start plus the frame's offset from it.
void set_frame_times(struct stat* st, const frame_headers& rec) {
    uint64_t d = rec.vidf.head.timestamp - rec.rtci.head.timestamp;
    // A frame stamped before the clock block wraps to a huge offset; keep the
    // seconds within what the calendar record holds.
    uint64_t seconds = std::min<uint64_t>(d / 1000000, uint64_t(INT_MAX) - rec.rtci.tm_sec);
    struct tm t {};
    t.tm_sec = int(rec.rtci.tm_sec + seconds);
    t.tm_min = rec.rtci.tm_min;
    t.tm_hour = rec.rtci.tm_hour;
    t.tm_mday = rec.rtci.tm_mday;
    t.tm_mon = rec.rtci.tm_mon;
    t.tm_year = rec.rtci.tm_year;
    t.tm_isdst = rec.rtci.tm_isdst;
    time_t s = mktime(&t);
    long ns = long(d % 1000000) * 1000;
    st->st_atim = {s, ns};
    st->st_mtim = {s, ns};
    st->st_ctim = {s, ns};
}

int getattr_produced(const char* path, const krx_of& x, virtual_kind kind, struct stat* st) {
    if (!x.ok) return -ENOENT;
    int frame = kind == virtual_kind::dng ? get_frame_number(path) : 0;
    // The clip's files as they are now: a record made for other files (the clip
    // grew, or was replaced) does not answer.
    clip_identity identity;
    if (kind == virtual_kind::dng && stat_cache_clip_identity(x.get(), false, &identity)) {
        // The clip's record answers for its frames, but only for frames it
        // has: a name past the last one must not appear to exist (tools find
        // the end of a numbered sequence by probing names). Before a name is
        // refused the clip's files are looked at anew: the clip may have grown.
        uint32_t frames = 0;
        const struct stat* cached = stat_cache_find(x.get(), &frames, &identity);
        if (cached && (frame < 0 || uint32_t(frame) >= frames) && stat_cache_clip_identity(x.get(), true, &identity))
            cached = stat_cache_find(x.get(), &frames, &identity);
        if (cached) {
            if (frame < 0 || uint32_t(frame) >= frames) return -ENOENT;
            *st = *cached;
            return 0;
        }
    }
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    krx_clip clip = krx_open_clip(x.get());
    frame_headers rec{};
    if (!krx_get_frame_headers(clip, frame, &rec)) return -ENOENT;
    set_frame_times(st, rec);
    // The producers' limit: a frame file stays below 2 GiB, and the preview,
    // made from frame 0, is not made when that frame is too large either.
    uint64_t samples = 0;
    if ((kind == virtual_kind::dng || kind == virtual_kind::gif) &&
        !frame_sample_size(rec.rawi.width, rec.rawi.height, &samples))
        return -ENOENT;
    switch (kind) {
    case virtual_kind::dng: {
        st->st_size = off_t(samples + DNG_HEADER_SIZE);
        // The frame just found proves the count is at least frame + 1, even
        // if counting fails now.
        stat_cache_add(x.get(), st, std::max(krx_clip_video_frames(clip), uint32_t(frame) + 1), &identity);
        break;
    }
    case virtual_kind::gif:
        st->st_size = off_t(preview_gif_size(&rec));
        break;
    case virtual_kind::log: {
        fault_guarded_block text(krx_read_debug_log(clip));
        st->st_size = text ? off_t(std::strlen(text.text())) : 0;
        break;
    }
    default:
        st->st_size = off_t(wav_file_size(x.get()));
        break;
    }
    return 0;
}

// The real attributes of a data-directory entry, times in whole seconds.
void copy_real_attributes(struct stat* st, const struct stat& d) {
    st->st_dev = d.st_dev;
    st->st_ino = d.st_ino;
    st->st_mode = d.st_mode;
    st->st_nlink = d.st_nlink;
    st->st_uid = d.st_uid;
    st->st_gid = d.st_gid;
    st->st_rdev = d.st_rdev;
    st->st_size = d.st_size;
    st->st_atim.tv_sec = d.st_atim.tv_sec;
    st->st_mtim.tv_sec = d.st_mtim.tv_sec;
    st->st_ctim.tv_sec = d.st_ctim.tv_sec;
}

int getattr_other(const char* path, const krx_of& x, const krd_of& d, struct stat* st) {
    // The container, or outside any clip the source directory's own entry.
    fault_guarded_block source;
    if (!x.ok) source.reset(join_path(corvex_settings.krx_dir.load(), path));
    const char* real = x.ok ? x.get() : source.text();
    struct stat rs {}, ds {};
    bool r_ok = real && stat(real, &rs) == 0;
    bool d_ok = d.ok && stat(d.get(), &ds) == 0;
    if (!r_ok && !d_ok) return -ENOENT;

    if (x.match == KRX_MATCH_SELF && r_ok) {
        if (d_ok && S_ISDIR(ds.st_mode)) {
            copy_real_attributes(st, ds);
        } else {
            // A clip directory before anything was created in it (a file under
            // the data directory's name is no data directory).
            st->st_mode = S_IFDIR | 0777;
            st->st_nlink = 3;
            st->st_atim.tv_sec = rs.st_atim.tv_sec;
            st->st_mtim.tv_sec = rs.st_mtim.tv_sec;
            st->st_ctim.tv_sec = rs.st_ctim.tv_sec;
        }
        return 0;
    }
    if (x.match == KRX_MATCH_PARENT && r_ok) {
        // A name in a clip directory that the data directory does not hold does
        // not exist: that is what lets the kernel create it.
        if (!d_ok) return -ENOENT;
        copy_real_attributes(st, ds);
        return 0;
    }
    if (!d.ok) {
        if (!r_ok || !S_ISDIR(rs.st_mode)) return -ENOENT;
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 3;
        st->st_size = rs.st_size;
        return 0;
    }
    if (!d_ok) return -ENOENT;
    copy_real_attributes(st, ds);
    return 0;
}

struct dir_hold {
    DIR* d;
    explicit dir_hold(const char* path) : d(opendir(path)) {
        if (d) fault_cleanup_push(close_after_fault, d);
    }
    ~dir_hold() {
        if (!d) return;
        fault_cleanup_pop(close_after_fault, d);
        closedir(d);
    }
    static void close_after_fault(void* dir, uint64_t) { closedir(static_cast<DIR*>(dir)); }
};

bool is_dot_or_data_dir(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || ends_with_nocase(name, ".KRD");
}

bool entry_is_directory(const char* dir, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    fault_guarded_block full(join_path(dir, e->d_name));
    struct stat st;
    return full && stat(full.text(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Under the editing-software naming, lists a container by its display name
// and enters it in the name map; false when the entry has no display name.
bool fill_display_name(const char* dir, const char* vpath, const char* name, void* buf, fuse_fill_dir_t filler) {
    if (corvex_settings.name_scheme.load() == 0) return false;
    fault_guarded_block full(join_path(dir, name));
    if (!full) return false;
    char* m = nullptr;
    if (!get_clip_display_name(full.text(), &m)) return false;
    fault_guarded_block display(m);
    fault_guarded_block vdisplay(join_path(vpath, display.text()));
    filler(buf, display.text(), nullptr, 0);
    name_map_add(full.text(), vdisplay.text());
    return true;
}

// The entries of a data directory (or one of its sub-directories): files and
// directories alike, containers by their display names under the naming
// scheme; "." and ".." first when asked for. False when it does not open.
bool fill_data_entries(const char* dir, const char* vpath, void* buf, fuse_fill_dir_t filler, bool with_dots) {
    dir_hold d(dir);
    if (!d.d) return false;
    if (with_dots) {
        filler(buf, ".", nullptr, 0);
        filler(buf, "..", nullptr, 0);
    }
    while (const dirent* e = readdir(d.d)) {
        if (is_dot_or_data_dir(e->d_name)) continue;
        if (ends_with_nocase(e->d_name, ".KRX") && fill_display_name(dir, vpath, e->d_name, buf, filler)) continue;
        filler(buf, e->d_name, nullptr, 0);
    }
    return true;
}

int readdir_clip(const char* path, const char* krx, void* buf, fuse_fill_dir_t filler) {
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    char* n = nullptr;
    if (!get_clip_display_name(krx, &n)) n = copy_string("");
    fault_guarded_block display(n);
    size_t cap = (display ? std::strlen(display.text()) : 0) + 1024;
    fault_guarded_block work(std::malloc(cap));
    if (!work || !display) {
        std::fprintf(stderr, "corvex_readdir: malloc error: %s\n", corvex::sys_error_text(errno).c_str());
        return -ENOENT;
    }
    char* name = work.text();
    FILE* main = krx_open(krx);
    fault_cleanup_push_fclose(main);
    int has_audio = main ? krx_file_has_audio(main) : 0;  // closes it
    fault_cleanup_pop_fclose(main);
    if (has_audio) {
        std::snprintf(name, cap, "%s.wav", display.text());
        filler(buf, name, nullptr, 0);
    }
    std::snprintf(name, cap, "%s.log", display.text());
    filler(buf, name, nullptr, 0);
    uint32_t frames = count_indexed_video_frames(krx);
    // The attributes of the names listed follow the clip's files as they are now.
    clip_identity now;
    stat_cache_clip_identity(krx, true, &now);
    for (uint32_t j = 0; j < frames; j++) {
        std::snprintf(name, cap, "%s_%06u.dng", display.text(), j);
        filler(buf, name, nullptr, 0);
    }
    filler(buf, "_PREVIEW.gif", nullptr, 0);
    fault_guarded_block data_dir(get_krd_dir(krx));
    if (data_dir) fill_data_entries(data_dir.text(), path, buf, filler, false);
    return 0;
}

// A sub-directory of a data directory, at any depth.
int readdir_data(const char* path, const char* dir, void* buf, fuse_fill_dir_t filler) {
    return fill_data_entries(dir, path, buf, filler, true) ? 0 : -ENOENT;
}

int readdir_source(const char* path, void* buf, fuse_fill_dir_t filler) {
    fault_guarded_block real(join_path(corvex_settings.krx_dir.load(), path));
    if (!real) return -ENOENT;
    dir_hold d(real.text());
    if (!d.d) return -ENOENT;
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    while (const dirent* e = readdir(d.d)) {
        const char* name = e->d_name;
        if (is_dot_or_data_dir(name)) continue;
        if (fill_display_name(real.text(), path, name, buf, filler)) continue;
        if (ends_with_nocase(name, ".KRX") || entry_is_directory(real.text(), e)) filler(buf, name, nullptr, 0);
    }
    return 0;
}

// Copies from a cached DNG: offsets below the header's end come from the
// header area, the rest from the samples.
uint64_t copy_dng_range(const image_buffer* e, char* buf, uint64_t size, off_t offset) {
    uint64_t total = e->header_size + e->data_size;
    uint64_t pos = offset < 0 ? 0 : std::min<uint64_t>(uint64_t(offset), total);
    uint64_t n = std::min(size, total - pos);
    if (pos < e->header_size) {
        uint64_t from_header = std::min(n, e->header_size - pos);
        std::memcpy(buf, e->header + pos, from_header);
        if (n > from_header) std::memcpy(buf + from_header, e->data, std::min(n - from_header, e->data_size));
    } else {
        uint64_t start = pos - e->header_size;
        std::memcpy(buf, e->data + start, std::min(n, e->data_size - start));
    }
    return n;
}

// A read inside the header area of a frame not produced yet, while no step
// changes the header from the samples, is answered from the header alone
// (tag readers and file browsers read only there). A frame already produced
// answers from its entry, so that one file never mixes two productions.
// False when the frame's header cannot be made: the full production then
// answers as for any read.
bool read_dng_header_only(const char* path, char* buf, size_t size, off_t offset, int* n) {
    if (image_buffer* e = image_buffer_find_produced(path)) {
        *n = int(copy_dng_range(e, buf, size, offset));
        image_buffer_unpin(e);
        return true;
    }
    static thread_local std::vector<uint8_t> header;
    header.assign(dng_header_size(), 0);
    if (!build_frame_header(path, header.data())) return false;
    std::memcpy(buf, header.data() + offset, size);
    *n = int(size);
    return true;
}

// A frame or preview that cannot be produced answers -EIO: its size was already
// announced, so an empty read would let a copy end early and look complete.
int read_dng(const char* path, const char* krx, char* buf, size_t size, off_t offset) {
    const bool in_header = offset >= 0 && uint64_t(offset) + size <= DNG_HEADER_SIZE;
    int n = -EIO;
    if (in_header && !frame_header_needs_samples() && read_dng_header_only(path, buf, size, offset, &n)) return n;
    // Reads of the samples tell the read-ahead which frames come next.
    if (!in_header) read_ahead_note(path, krx, read_ahead_caller(), process_frame);
    image_buffer* e = image_buffer_get(path, process_frame);
    if (!e) {
        std::fprintf(stderr, "corvex_read: DNG image_buffer is NULL\n");
        return -EIO;
    }
    if (!e->header) std::fprintf(stderr, "corvex_read: DNG image_buffer->header is NULL\n");
    else if (!e->data) std::fprintf(stderr, "corvex_read: DNG image_buffer->data is NULL\n");
    else n = int(copy_dng_range(e, buf, size, offset));
    image_buffer_unpin(e);
    return n;
}

int read_gif(const char* path, char* buf, size_t size, off_t offset) {
    image_buffer* e = image_buffer_get(path, produce_gif_preview);
    if (!e) {
        std::fprintf(stderr, "corvex_read: GIF image_buffer is NULL\n");
        return -EIO;
    }
    int n = -EIO;
    if (!e->data) {
        std::fprintf(stderr, "corvex_read: GIF image_buffer->data is NULL\n");
    } else {
        uint64_t pos = (offset < 0 || uint64_t(offset) >= e->data_size) ? e->data_size : uint64_t(offset);
        uint64_t k = std::min<uint64_t>(size, e->data_size - pos);
        std::memcpy(buf, e->data + pos, k);
        n = int(k);
    }
    image_buffer_unpin(e);
    return n;
}

// A chunk file that fails in the middle of the sound answers -EIO: a short or
// empty read would look like the end of the file.
int read_wav(const char* krx, char* buf, size_t size, off_t offset) {
    if (offset < 0) return 0;
    int error = 0;
    uint64_t n = wav_read(krx, reinterpret_cast<uint8_t*>(buf), uint64_t(offset), size, &error);
    return error ? -error : int(n);
}

int read_log(const char* krx, char* buf, size_t size, off_t offset) {
    fault_guarded_block text(krx_read_debug_log(krx));
    if (!text || offset < 0) return 0;
    uint64_t len = std::strlen(text.text());
    if (uint64_t(offset) >= len) return 0;
    uint64_t k = std::min<uint64_t>(size, len - uint64_t(offset));
    std::memcpy(buf, text.text() + offset, k);
    return int(k);
}

}  // namespace

int corvex_getattr(const char* path, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    if (has_dot_underscore_name(path)) return -ENOENT;
    virtual_kind kind = kind_of(path);
    krx_of x(path);
    bool maybe_produced = kind != virtual_kind::none;
    // A clip's own file is settled by its name: its data path is never needed.
    if (maybe_produced && produced_by_name(path, x.match)) return getattr_produced(path, x, kind, st);
    krd_of d(path);
    if (maybe_produced && role_by_data_path(x.match, d) == name_role::produced)
        return getattr_produced(path, x, kind, st);
    return getattr_other(path, x, d, st);
}

int corvex_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) {
    if (ends_with_nocase(path, ".KRD")) return -ENOENT;
    krx_of x(path);
    if (x.match == KRX_MATCH_SELF) return readdir_clip(path, x.get(), buf, filler);
    if (!has_dot_underscore_name(path)) {
        // Below a clip directory, at any depth: the data directory's folders.
        krd_of d(path);
        if (d.ok) return readdir_data(path, d.get(), buf, filler);
    }
    return readdir_source(path, buf, filler);
}

int corvex_open(const char* path, struct fuse_file_info* fi) {
    fi->fh = NO_DESCRIPTOR;
    if (ends_with_nocase(path, ".KRX")) return 0;
    bool maybe_produced = kind_of(path) != virtual_kind::none;
    krx_match match = KRX_NO_MATCH;
    if (maybe_produced) {
        match = krx_of(path).match;
        if (produced_by_name(path, match)) return 0;
    }
    krd_of d(path);
    if (maybe_produced && role_by_data_path(match, d) == name_role::produced) return 0;
    if (!d.ok) return -ENOENT;
    int fd = open(d.get(), data_file_flags(fi->flags));
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}

int corvex_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    int fd = descriptor_of(fi);
    virtual_kind kind = kind_of(path);
    // Only a file of the data directory was opened with a descriptor.
    if (fd < 0 && kind != virtual_kind::none && !has_dot_underscore_name(path)) {
        krx_of x(path);
        if (x.ok) {
            switch (kind) {
            case virtual_kind::dng: return read_dng(path, x.get(), buf, size, offset);
            case virtual_kind::wav: return read_wav(x.get(), buf, size, offset);
            case virtual_kind::gif: return read_gif(path, buf, size, offset);
            default: return read_log(x.get(), buf, size, offset);
            }
        }
    }
    if (fd < 0) return -ENOENT;
    // Positional, with 64-bit offsets: the kernel's read-ahead sends several
    // reads of one descriptor at once.
    ssize_t n = pread(fd, buf, size, offset);
    if (n < 0) return -errno;
    return int(n);
}

int corvex_release(const char* path, struct fuse_file_info* fi) {
    int fd = descriptor_of(fi);
    if (fd >= 0) {
        close(fd);
        fi->fh = NO_DESCRIPTOR;
    }
    if (ends_with_nocase(path, ".dng") || ends_with_nocase(path, ".gif")) image_buffer_release_name(path);
    return 0;
}
