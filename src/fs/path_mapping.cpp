#include "fs/path_mapping.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "container/frame_headers.h"
#include "common/malloc_ptr.h"
#include "fs/name_map.h"
#include "common/settings.h"

namespace {

using owned_text = malloc_ptr<char>;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The first len characters of s end with suffix, ASCII letters without regard to case.
bool tail_equals_nocase(const char* s, size_t len, const char* suffix) {
    size_t lx = std::strlen(suffix);
    if (len < lx) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    const char* tail = s + len - lx;
    for (size_t i = 0; i < lx; i++)
        if (lower(tail[i]) != lower(suffix[i])) return false;
    return true;
}

bool ends_with_krx(const char* s) { return ends_with_nocase(s, ".KRX"); }

// The kernel never sends "..", but the web interface maps request paths too;
// a ".." component must never climb out of the source directory.
bool has_dot_dot_component(const char* path) {
    const char* p = path;
    while (*p) {
        const char* end = p;
        while (*end && !is_sep(*end)) end++;
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// Index of the last separator at or after `from`, or -1.
long last_sep(const char* s, size_t from) {
    long found = -1;
    for (size_t i = from; s[i]; i++)
        if (is_sep(s[i])) found = long(i);
    return found;
}

const char* source_dir() { return corvex_settings.krx_dir.load(); }

bool ends_with_exact(const char* s, size_t len, const char* suffix) {
    size_t n = std::strlen(suffix);
    return len >= n && std::strncmp(s + len - n, suffix, n) == 0;
}

// Exact-case container extensions: the only ones that have a data directory.
bool has_exact_krx_extension(const char* s, size_t len) {
    return ends_with_exact(s, len, ".KRX") || ends_with_exact(s, len, ".krx");
}

bool starts_with_dir(const char* path, const char* dir) {
    size_t n = std::strlen(dir);
    if (n == 0 || std::strncmp(path, dir, n) != 0) return false;
    return is_sep(dir[n - 1]) || path[n] == '\0' || is_sep(path[n]);
}

char* new_text(const char* what, size_t len) {
    char* p = static_cast<char*>(std::malloc(len + 1));
    if (!p) std::fprintf(stderr, "%s: malloc error: %s\n", what, std::strerror(errno));
    return p;
}

}  // namespace

char* concat_string(const char* a, const char* b) {
    if (!a || !b) return nullptr;
    size_t la = std::strlen(a), lb = std::strlen(b);
    char* r = new_text("concat_string", la + lb);
    if (!r) return nullptr;
    std::memcpy(r, a, la);
    std::memcpy(r + la, b, lb + 1);
    return r;
}

char* concat_string3(const char* a, const char* b, const char* c) {
    if (!a || !b || !c) return nullptr;
    size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
    char* r = new_text("concat_string3", la + lb + lc);
    if (!r) return nullptr;
    std::memcpy(r, a, la);
    std::memcpy(r + la, b, lb);
    std::memcpy(r + la + lb, c, lc + 1);
    return r;
}

char* copy_string(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* r = new_text("copy_string", n);
    if (!r) return nullptr;
    std::memcpy(r, s, n + 1);
    return r;
}

int ends_with_nocase(const char* s, const char* suffix) {
    if (!s || !suffix || !*s) return 0;
    return tail_equals_nocase(s, std::strlen(s), suffix);
}

char* join_path(const char* root, const char* relative) {
    if (!root || !relative) return nullptr;
    size_t lr = std::strlen(root);
    bool root_sep = lr > 0 && is_sep(root[lr - 1]);
    bool rel_sep = is_sep(relative[0]);
    if (root_sep) return concat_string(root, rel_sep ? relative + 1 : relative);
    if (rel_sep) return concat_string(root, relative);
    return concat_string3(root, "/", relative);
}

krx_match resolve_krx_path(const char* path, char** krx_path) {
    if (!path || !krx_path) return KRX_NO_MATCH;
    if (has_dot_underscore_name(path) || has_dot_dot_component(path)) return KRX_NO_MATCH;

    if (ends_with_krx(path)) {
        char* p = join_path(source_dir(), path);
        if (!p) return KRX_NO_MATCH;
        *krx_path = p;
        return KRX_MATCH_SELF;
    }
    if (const char* real = name_map_find(path)) {
        char* p = copy_string(real);
        if (!p) return KRX_NO_MATCH;
        *krx_path = p;
        return KRX_MATCH_SELF;
    }

    owned_text parent(copy_string(path));
    if (!parent) return KRX_NO_MATCH;
    // A leading separator is the root, not a parent boundary.
    long cut = last_sep(parent.get(), 1);
    if (cut < 0) return KRX_NO_MATCH;
    parent.get()[cut] = '\0';

    char* p = nullptr;
    if (corvex_settings.name_scheme.load() != 0) {
        // Display-name directories resolve only through what readdir entered.
        if (const char* real = name_map_find(parent.get())) p = copy_string(real);
    } else if (ends_with_krx(parent.get())) {
        p = join_path(source_dir(), parent.get());
    }
    if (!p) return KRX_NO_MATCH;
    *krx_path = p;
    return KRX_MATCH_PARENT;
}

int get_krx_path(const char* path, char** krx_path) {
    return resolve_krx_path(path, krx_path) != KRX_NO_MATCH;
}

char* get_krd_dir(const char* krx_path) {
    if (!krx_path) return nullptr;
    size_t n = std::strlen(krx_path);
    if (!has_exact_krx_extension(krx_path, n)) return nullptr;
    char* d = copy_string(krx_path);
    if (d) std::memcpy(d + n - 3, "KRD", 3);
    return d;
}

int get_krd_path(char** krd_path, const char* path) {
    if (!krd_path || !path || has_dot_dot_component(path)) return 0;

    if (corvex_settings.name_scheme.load() != 0) {
        char* x = nullptr;
        krx_match m = resolve_krx_path(path, &x);
        if (m != KRX_NO_MATCH) {
            owned_text container(x);
            owned_text dir(get_krd_dir(container.get()));
            if (!dir) return 0;
            if (m == KRX_MATCH_SELF) {
                *krd_path = dir.release();
                return 1;
            }
            // The only deeper level resolved: separator and last component.
            char* r = concat_string(dir.get(), path + last_sep(path, 1));
            if (!r) return 0;
            *krd_path = r;
            return 1;
        }
    }

    // The clip is the deepest component of the virtual path that names a
    // container, the one get_krx_path resolves for the path or its parent, so
    // that the data path lies in the data directory readdir lists. Only that
    // extension is replaced, never text of the source directory's own path.
    const char* clip = nullptr;
    size_t clip_len = 0;
    for (const char* comp = path; *comp;) {
        const char* end = comp;
        while (*end && !is_sep(*end)) end++;
        if (tail_equals_nocase(comp, size_t(end - comp), ".KRX")) {
            clip = comp;
            clip_len = size_t(end - comp);
        }
        comp = *end ? end + 1 : end;
    }
    if (!clip || !has_exact_krx_extension(clip, clip_len)) return 0;
    owned_text rel(copy_string(path));
    if (!rel) return 0;
    std::memcpy(rel.get() + (clip - path) + clip_len - 3, "KRD", 3);
    char* r = join_path(source_dir(), rel.get());
    if (!r) return 0;
    *krd_path = r;
    return 1;
}

int ensure_krd_dir(const char* krd_path) {
    if (!krd_path) return 0;
    owned_text dir(copy_string(krd_path));
    if (!dir) return ENOMEM;
    char* s = dir.get();
    // Search below the source directory so that a ".KRD" in its own path is
    // never taken for the data directory.
    size_t from = 0;
    if (const char* root = source_dir(); root && starts_with_dir(s, root)) from = std::strlen(root);
    char* comp = s + from;
    while (*comp) {
        char* end = comp;
        while (*end && !is_sep(*end)) end++;
        if (ends_with_exact(comp, size_t(end - comp), ".KRD")) {
            *end = '\0';
            struct stat st;
            if (stat(s, &st) == 0) return 0;
            // The process runs with mask 0, so the start-up mask is applied
            // here; the data directory is never writable by others. Another
            // request may have made it meanwhile.
            if (mkdir(s, 0777 & ~mode_t(corvex_startup_umask()) & ~mode_t(S_IWOTH)) == 0 || errno == EEXIST) return 0;
            return errno;
        }
        comp = *end ? end + 1 : end;
    }
    return 0;
}

int clip_display_name_from_record(const char* krx_path, const frame_headers* frame0, char** name) {
    if (!krx_path || !name || !ends_with_krx(krx_path)) return 0;
    const char* base = krx_path;
    long sep = last_sep(krx_path, 0);
    if (sep >= 0) base = krx_path + sep + 1;
    owned_text cut(copy_string(base));
    if (!cut) return 0;
    char* dot = std::strchr(cut.get(), '.');
    if (!dot) return 0;
    *dot = '\0';

    if (!frame0) {
        *name = cut.release();
        return 1;
    }
    const rtci_block& t = frame0->rtci;
    const char* fmt = "%s_1_%d-%02d-%02d_%04d_C%04d";
    int year = t.tm_year + 1900, mon = t.tm_mon + 1, mday = t.tm_mday;
    int n = std::snprintf(nullptr, 0, fmt, cut.get(), year, mon, mday, 1, 0);
    if (n < 0) return 0;
    char* r = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!r) return 0;
    std::snprintf(r, size_t(n) + 1, fmt, cut.get(), year, mon, mday, 1, 0);
    *name = r;
    return 1;
}

int get_clip_display_name(const char* krx_path, char** name) {
    if (!krx_path || !name || !ends_with_krx(krx_path)) return 0;
    if (corvex_settings.name_scheme.load() == 1) {
        frame_headers frame0{};
        if (krx_get_frame_headers(krx_path, 0, &frame0)) return clip_display_name_from_record(krx_path, &frame0, name);
    }
    return clip_display_name_from_record(krx_path, nullptr, name);
}

int get_frame_number(const char* path) {
    if (!path) return 0;
    const char* dot = std::strrchr(path, '.');
    if (!dot || dot - path < 7) return 0;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

    // Frames from 1 000 000 on are named with seven or more digits: take the
    // whole run so that they do not alias frame N mod 10^6.
    const char* run = dot;
    while (run > path && is_digit(run[-1])) run--;
    if (dot - run >= 7) {
        long long v = 0;
        for (const char* p = run; p < dot; p++) {
            v = v * 10 + (*p - '0');
            if (v > INT_MAX) return INT_MAX;  // no such frame; never aliases a real one
        }
        return int(v);
    }

    // atoi over the six characters before the extension.
    const char* p = dot - 6;
    while (p < dot && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
    int sign = 1;
    if (p < dot && (*p == '+' || *p == '-')) {
        if (*p == '-') sign = -1;
        p++;
    }
    int v = 0;
    while (p < dot && is_digit(*p)) v = v * 10 + (*p++ - '0');
    return sign * v;
}
