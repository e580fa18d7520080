#include "fs/options.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/settings.h"

#define CORVEX_OPT(templ, field, value) \
    { templ, offsetof(corvex_option_values, field), value }

const struct fuse_opt corvex_options[] = {
    CORVEX_OPT("--krx_dir=%s", krx_dir, 0),
    CORVEX_OPT("--krx-dir=%s", krx_dir, 0),
    CORVEX_OPT("--port=%s", port, 0),
    CORVEX_OPT("--resolve-naming", name_scheme, 1),
    CORVEX_OPT("--cs2x2", chroma_smooth, 2),
    CORVEX_OPT("--cs3x3", chroma_smooth, 3),
    CORVEX_OPT("--cs5x5", chroma_smooth, 5),
    CORVEX_OPT("--bad-pix", badpix, 1),
    CORVEX_OPT("--really-bad-pix", badpix, 2),
    CORVEX_OPT("--stripes", stripes, 1),
    CORVEX_OPT("--dual-iso-preview", dual_iso, 1),
    CORVEX_OPT("--dual-iso", dual_iso, 2),
    CORVEX_OPT("--amaze-edge", hdr_interpolation_method, 0),
    CORVEX_OPT("--mean23", hdr_interpolation_method, 1),
    CORVEX_OPT("--no-alias-map", hdr_no_alias_map, 1),
    CORVEX_OPT("--alias-map", hdr_no_alias_map, 0),
    CORVEX_OPT("--fps=%lf", fps, 0),
    CORVEX_OPT("--deflicker=%d", deflicker, 0),
    CORVEX_OPT("--fix-pattern-noise", fix_pattern_noise, 1),
    CORVEX_OPT("--version", version, 1),
    FUSE_OPT_END,
};

#undef CORVEX_OPT

int corvex_parse_options(struct fuse_args* args, corvex_option_values* out) {
    *out = corvex_option_values{};
    int r = fuse_opt_parse(args, out, corvex_options, nullptr);
    if (!std::isfinite(out->fps) || out->fps < 0.0) out->fps = 0.0;
    return r;
}

void corvex_store_settings(const corvex_option_values& v) {
    corvex_settings.krx_dir.store(v.krx_dir);
    corvex_settings.port.store(v.port);
    corvex_settings.name_scheme.store(v.name_scheme);
    corvex_settings.chroma_smooth.store(v.chroma_smooth);
    corvex_settings.badpix.store(v.badpix);
    corvex_settings.stripes.store(v.stripes);
    corvex_settings.dual_iso.store(v.dual_iso);
    corvex_settings.hdr_interpolation_method.store(v.hdr_interpolation_method);
    corvex_settings.hdr_no_fullres.store(v.hdr_no_fullres);
    corvex_settings.hdr_no_alias_map.store(v.hdr_no_alias_map);
    corvex_settings.fps.store(v.fps);
    corvex_settings.deflicker.store(v.deflicker);
    corvex_settings.fix_pattern_noise.store(v.fix_pattern_noise);
    corvex_settings.version.store(v.version);
}

void print_usage() {
    std::printf("\n");
    std::printf("\nCorvex options:\n");
    for (const fuse_opt* row = corvex_options + 1; row->templ != nullptr; ++row) {
        const char* shown = row->offset == offsetof(corvex_option_values, fps) ? kFpsUsageText : row->templ;
        std::printf("    %s\n", shown);
    }
    std::printf("\n");
}

namespace {

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Length of the NAME at s, or 0 when s does not start one.
std::size_t name_length(const char* s) {
    if (!is_name_start(*s)) return 0;
    std::size_t n = 1;
    while (is_name_char(s[n])) ++n;
    return n;
}

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool corvex_expand_env(const char* text, std::string* out) {
    std::string r;
    const char* p = text;
    while (*p != '\0') {
        // Every form is: total length of the reference, offset and length of NAME.
        std::size_t total = 0, name_at = 0, len = 0;
        if (p[0] == '$' && p[1] == '{') {
            len = name_length(p + 2);
            if (len > 0 && p[2 + len] == '}') total = len + 3, name_at = 2;
        } else if (p[0] == '$') {
            len = name_length(p + 1);
            if (len > 0) total = len + 1, name_at = 1;
        } else if (p[0] == '%') {
            len = name_length(p + 1);
            if (len > 0 && p[1 + len] == '%') total = len + 2, name_at = 1;
        }
        const char* value = nullptr;
        if (total > 0) value = std::getenv(std::string(p + name_at, len).c_str());
        if (value != nullptr) {
            r += value;
            p += total;
        } else if (total > 0) {
            r.append(p, total);
            p += total;
        } else {
            r += *p++;
        }
        if (r.size() >= kExpandedPathBuffer) return false;
    }
    *out = std::move(r);
    return true;
}

bool corvex_resolve_source_dir(const char* given, std::string* out) {
    std::string chosen;
    if (is_directory(given)) {
        chosen = given;
    } else {
        std::string expanded;
        if (!corvex_expand_env(given, &expanded) || !is_directory(expanded.c_str())) return false;
        chosen = std::move(expanded);
    }
    *out = corvex_startup_path(chosen.c_str());
    return true;
}
