/*
 * Turns the settings table into the rows fuse_opt_parse reads and the usage text, so both list the
 * same options. Parsing fills a plain record through those rows. Separately, a source directory is
 * tried as typed, then with environment references expanded, and only a directory that exists is
 * passed on.
 */
#include "fs/options.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/settings.h"

const struct fuse_opt* corvex_options() {
    // Built on the first call and never changed afterwards, so the returned pointer stays valid
    // until exit.
    static const std::vector<fuse_opt> rows = [] {
        std::vector<fuse_opt> r;
        // Options of one field share its offset, so aliases write the same member of the record.
        for (const auto& field : corvex_setting_fields())
            for (const auto& option : field.options) r.push_back({option.templ, field.values_offset, option.value});
        r.push_back(FUSE_OPT_END);
        return r;
    }();
    return rows.data();
}

int corvex_parse_options(struct fuse_args* args, corvex_option_values* out) {
    *out = corvex_option_values{};
    int r = fuse_opt_parse(args, out, corvex_options(), nullptr);
    // NaN fails every comparison, so the sign test alone would let it through.
    if (!std::isfinite(out->fps) || out->fps < 0.0) out->fps = 0.0;
    return r;
}

void print_usage() {
    std::printf("\n");
    std::printf("\nCorvex options:\n");
    for (const auto& field : corvex_setting_fields())
        for (const auto& option : field.options)
            if (option.usage != nullptr) std::printf("    %s\n", option.usage);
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
            // For "${HOME}/a", len is 4, p[6] is the brace and total is 7. The name scan stops at
            // the terminator, so this index stays inside the text.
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
        // A variable set to nothing still counts as defined and removes the reference. Inserted
        // values are not scanned again.
        if (value != nullptr) {
            r += value;
            p += total;
        } else if (total > 0) {
            r.append(p, total);
            p += total;
        } else {
            r += *p++;
        }
        // 259 characters pass and 260 fail, leaving *out untouched.
        if (r.size() >= kExpandedPathBuffer) return false;
    }
    *out = std::move(r);
    return true;
}

bool corvex_resolve_source_dir(const char* given, std::string* out) {
    std::string chosen;
    // Tried first, so a directory whose real name contains "$" or "%" wins over its expansion.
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
