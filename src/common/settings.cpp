/*
 * Describes every setting in one compile-time table and builds the rest on it: lookup by name, the
 * web page's order, and the copies between the shared atomic record and a plain set of values.
 * Each table entry carries typed member pointers into both records, so the generic loops need no
 * code per setting. The second half records the start-up directory and file-creation mask once per
 * process, on first request or when captured explicitly. Capture has to come before anything
 * changes either of them, because later calls return what was first read.
 */
#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

corvex_settings_t corvex_settings;

namespace {

using kind = corvex_setting_kind;

// The array size is part of the type, so a row list whose declared count is too small does not
// compile.
template <std::size_t N> using rows = std::array<corvex_setting_option, N>;

// A row the usage list shows as written.
constexpr corvex_setting_option row(const char* templ, int value = 0) { return {templ, value, templ}; }

constexpr rows<2> krx_dir_rows{{{"--krx_dir=%s", 0, nullptr}, row("--krx-dir=%s")}};
constexpr rows<1> port_rows{row("--port=%s")};
constexpr rows<1> name_scheme_rows{row("--resolve-naming", 1)};
constexpr rows<3> chroma_smooth_rows{row("--cs2x2", 2), row("--cs3x3", 3), row("--cs5x5", 5)};
constexpr rows<2> badpix_rows{row("--bad-pix", 1), row("--really-bad-pix", 2)};
constexpr rows<1> stripes_rows{row("--stripes", 1)};
constexpr rows<2> dual_iso_rows{row("--dual-iso-preview", 1), row("--dual-iso", 2)};
constexpr rows<2> hdr_interpolation_method_rows{row("--amaze-edge", 0), row("--mean23", 1)};
// No command-line spelling exists for this one; the empty span still gives the field macro the
// name it pastes together, and the field keeps its place on the web page.
constexpr std::span<const corvex_setting_option> hdr_no_fullres_rows{};
// The member is phrased as a negative, so the positive spelling carries 0.
constexpr rows<2> hdr_no_alias_map_rows{row("--no-alias-map", 1), row("--alias-map", 0)};
// fuse_opt hands any format but "%s" to sscanf, where "%f" would store a float
// into the double; users still see "--fps=%f".
constexpr rows<1> fps_rows{{{"--fps=%lf", 0, "--fps=%f"}}};
constexpr rows<1> deflicker_rows{row("--deflicker=%d")};
constexpr rows<1> fix_pattern_noise_rows{row("--fix-pattern-noise", 1)};
constexpr rows<1> version_rows{row("--version", 1)};

// The name is the member's own, so the web page's keys cannot drift from the record.
#define CORVEX_FIELD(member, field_kind, web_order)                                                    \
    corvex_setting_field {                                                                            \
        #member, field_kind, web_order,                                                               \
            corvex_setting_member<decltype(corvex_option_values::member)>{&corvex_settings_t::member, \
                                                                          &corvex_option_values::member}, \
            offsetof(corvex_option_values, member), member##_rows                                     \
    }

// Adding a setting takes a member of the same name in both records, a row list called member_rows
// and an entry here. A web order of -1 keeps the entry off the web page; the others are positions
// counted from 0.
constexpr corvex_setting_field fields[] = {
    CORVEX_FIELD(krx_dir, kind::text, -1),
    CORVEX_FIELD(port, kind::text, -1),
    CORVEX_FIELD(name_scheme, kind::choice, 2),
    CORVEX_FIELD(chroma_smooth, kind::choice, 4),
    CORVEX_FIELD(badpix, kind::choice, 3),
    CORVEX_FIELD(stripes, kind::choice, 5),
    CORVEX_FIELD(dual_iso, kind::choice, 7),
    CORVEX_FIELD(hdr_interpolation_method, kind::choice, 8),
    CORVEX_FIELD(hdr_no_fullres, kind::choice, 10),
    CORVEX_FIELD(hdr_no_alias_map, kind::choice, 9),
    CORVEX_FIELD(fps, kind::real, 0),
    CORVEX_FIELD(deflicker, kind::integer, 1),
    CORVEX_FIELD(fix_pattern_noise, kind::choice, 6),
    CORVEX_FIELD(version, kind::choice, -1),
};

#undef CORVEX_FIELD

constexpr std::size_t web_field_count =
    std::count_if(std::begin(fields), std::end(fields), [](const corvex_setting_field& f) { return f.web_order >= 0; });

// Turns the web orders into positions: fps with 0 comes first, deflicker with 1 second. An order
// at or beyond the count would index outside the array, which constant evaluation rejects.
constexpr std::array<const corvex_setting_field*, web_field_count> web_fields = [] {
    std::array<const corvex_setting_field*, web_field_count> r{};
    for (const auto& f : fields)
        if (f.web_order >= 0) r[static_cast<std::size_t>(f.web_order)] = &f;
    return r;
}();
// There are as many slots as web fields, so two fields sharing a place must leave another slot
// null, and that is what this catches.
static_assert(std::ranges::none_of(web_fields, [](const corvex_setting_field* f) { return f == nullptr; }),
              "web page places must run 0, 1, 2... without gaps or repeats");

// Null when the field's member has a type other than T; the load and store functions below rely on
// that to turn a mismatch into 0 or no action.
template <typename T> std::atomic<T>* member_of(const corvex_setting_field& f) {
    auto* m = std::get_if<corvex_setting_member<T>>(&f.member);
    return m ? &(corvex_settings.*(m->in_settings)) : nullptr;
}

}  // namespace

std::span<const corvex_setting_field> corvex_setting_fields() { return fields; }

const corvex_setting_field* corvex_setting_find(std::string_view name) {
    for (const auto& f : fields)
        if (name == f.name) return &f;
    return nullptr;
}

std::span<const corvex_setting_field* const> corvex_setting_web_fields() { return web_fields; }

// A field that holds no int also gives 0, which the caller cannot tell from a stored 0.
int corvex_setting_load_int(const corvex_setting_field& field) {
    auto* m = member_of<int>(field);
    return m ? m->load() : 0;
}

void corvex_setting_store_int(const corvex_setting_field& field, int value) {
    if (auto* m = member_of<int>(field)) m->store(value);
}

double corvex_setting_load_real(const corvex_setting_field& field) {
    auto* m = member_of<double>(field);
    return m ? m->load() : 0.0;
}

void corvex_setting_store_real(const corvex_setting_field& field, double value) {
    if (auto* m = member_of<double>(field)) m->store(value);
}

// Each member is stored atomically but the set as a whole is not: a concurrent reader can see some
// new values beside old ones.
void corvex_store_settings(const corvex_option_values& values) {
    for (const auto& f : fields)
        std::visit([&](auto m) { (corvex_settings.*(m.in_settings)).store(values.*(m.in_values)); }, f.member);
}

// The same holds here: a store running meanwhile can leave a mixture in the result.
corvex_option_values corvex_load_settings() {
    corvex_option_values values{};
    for (const auto& f : fields)
        std::visit([&](auto m) { values.*(m.in_values) = (corvex_settings.*(m.in_settings)).load(); }, f.member);
    return values;
}

namespace {

std::once_flag g_dir_once;
// Written only inside the once call, so the pointer handed out by corvex_startup_dir stays valid
// while the program runs.
std::string g_startup_dir;
std::once_flag g_umask_once;
unsigned g_startup_umask = 022;

void read_startup_dir() {
    // getcwd with a growing buffer: a deep start-up directory must not be cut.
    std::string buf(256, '\0');
    for (;;) {
        if (getcwd(buf.data(), buf.size()) != nullptr) {
            // Assigning through c_str stops at the terminator and drops the buffer's unused tail.
            g_startup_dir = buf.c_str();
            return;
        }
        // ERANGE alone means the buffer was too small, so the size goes 256, 512, 1024 and so on.
        // Any other error, such as a removed directory, would repeat forever; it settles for ".",
        // which follows later directory changes.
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
            // The value is read as octal: "0022" becomes 022, that is 18. Lines with another label
            // convert nothing and are passed over.
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                g_startup_umask = mask & 0777;
                std::fclose(f);
                return;
            }
        }
        std::fclose(f);
    }
    // Reached when the status file cannot be opened or has no such line. The mask is briefly 022
    // between the two calls, so this is best run before other threads create files.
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

// An absolute name comes back unchanged. Otherwise the separator is added only when needed:
// "clips" under "/data" gives "/data/clips", and under "/" gives "/clips" rather than "//clips".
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
