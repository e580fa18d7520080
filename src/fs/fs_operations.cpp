// First cut of the operations: the source tree's folders and the container
// files (as empty clip directories); everything else is not found yet.
#include "fs/fs_operations.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "fs/settings.h"

namespace {

bool ends_with_nocase(const char* s, const char* suffix) {
    std::size_t n = std::strlen(s), m = std::strlen(suffix);
    return n > 0 && n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// The real path of a virtual path below the source directory.
std::string source_path(const char* path) {
    const char* root = corvex_settings.krx_dir.load();
    std::string r = root != nullptr ? root : "";
    if (!r.empty() && r.back() == '/' && path[0] == '/') r.pop_back();
    else if ((r.empty() || r.back() != '/') && path[0] != '/') r += '/';
    return r + path;
}

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

bool entry_is_directory(const std::string& dir, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    struct stat st;
    return stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int corvex_getattr(const char* path, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    if (std::strstr(path, "/._") != nullptr) return -ENOENT;
    struct stat real;
    if (stat(source_path(path).c_str(), &real) != 0) return -ENOENT;
    if (ends_with_nocase(path, ".KRX")) {
        st->st_mode = S_IFDIR | 0777;
        st->st_nlink = 3;
        st->st_atim.tv_sec = real.st_atime;
        st->st_mtim.tv_sec = real.st_mtime;
        st->st_ctim.tv_sec = real.st_ctime;
        return 0;
    }
    if (!S_ISDIR(real.st_mode)) return -ENOENT;
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 3;
    st->st_size = real.st_size;
    return 0;
}

int corvex_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) {
    if (ends_with_nocase(path, ".KRD")) return -ENOENT;
    if (ends_with_nocase(path, ".KRX") && std::strstr(path, "/._") == nullptr) {
        filler(buf, ".", nullptr, 0);
        filler(buf, "..", nullptr, 0);
        return 0;
    }
    const std::string dir = source_path(path);
    std::unique_ptr<DIR, dir_closer> d(opendir(dir.c_str()));
    if (!d) return -ENOENT;
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    while (const dirent* e = readdir(d.get())) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || ends_with_nocase(name, ".KRD")) continue;
        if (ends_with_nocase(name, ".KRX") || entry_is_directory(dir, e)) filler(buf, name, nullptr, 0);
    }
    return 0;
}

int corvex_open(const char*, struct fuse_file_info* fi) {
    fi->fh = static_cast<uint64_t>(-1);
    return -ENOENT;
}

int corvex_read(const char*, char*, size_t, off_t, struct fuse_file_info*) { return -ENOENT; }

int corvex_release(const char*, struct fuse_file_info*) { return 0; }

int corvex_create(const char*, mode_t, struct fuse_file_info* fi) {
    fi->fh = static_cast<uint64_t>(-1);
    return -ENOENT;
}

int corvex_write(const char*, const char*, size_t, off_t, struct fuse_file_info*) { return -ENOENT; }

int corvex_mkdir(const char*, mode_t) { return -ENOENT; }

int corvex_rmdir(const char*) { return -ENOENT; }

int corvex_rename(const char*, const char*) { return -ENOENT; }

int corvex_truncate(const char*, off_t) { return -ENOENT; }

int corvex_fsync(const char*, int, struct fuse_file_info*) { return -ENOENT; }
