// The one settings record of the process. The web thread writes processing fields
// while producers read them, so every field is a whole atomic value.
#pragma once
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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

// The same fields as plain values: what the option parser writes into (it
// stores through plain int/double/char* fields, so it cannot fill the atomic
// record directly), and a snapshot of the record.
struct corvex_option_values {
    char* krx_dir;
    char* port;
    int name_scheme;
    int chroma_smooth;
    int badpix;
    int stripes;
    int dual_iso;
    int hdr_interpolation_method;
    int hdr_no_fullres;
    int hdr_no_alias_map;
    double fps;
    int deflicker;
    int fix_pattern_noise;
    int version;
};

// The settings table: one row per field of the record, in the record's order.
// It drives the option table, the usage list, the copies between the record
// and corvex_option_values, and the web page's reading and setting of values,
// so a field added here reaches all of them.

// How a field takes its value: `text` and `integer` and `real` from what the
// user types; a `choice` from the option row picked (or a number on the web page).
enum class corvex_setting_kind { text, choice, integer, real };

// One command-line row of a field. A template with a conversion ("%s", "%d",
// "%lf") stores what follows the "="; any other stores `value` when the
// argument equals the template.
struct corvex_setting_option {
    const char* templ;
    int value;
    const char* usage;  // the text the usage list shows; null: accepted, not listed
};

// Where a field lives in the record and in the plain values.
template <typename T> struct corvex_setting_member {
    std::atomic<T> corvex_settings_t::*in_settings;
    T corvex_option_values::*in_values;
};
using corvex_setting_members = std::variant<corvex_setting_member<char*>, corvex_setting_member<int>,
                                            corvex_setting_member<double>>;

struct corvex_setting_field {
    const char* name;  // the member's name, also its key on the web page
    corvex_setting_kind kind;
    // Place among the values the web page reads and sets; -1: not on the page.
    int web_order;
    corvex_setting_members member;
    std::size_t values_offset;  // offsetof the field in corvex_option_values
    std::span<const corvex_setting_option> options;
};

// Every field, in the record's order.
std::span<const corvex_setting_field> corvex_setting_fields();
// The field of that name, or null.
const corvex_setting_field* corvex_setting_find(std::string_view name);
// The fields the web page shows, in its order.
std::span<const corvex_setting_field* const> corvex_setting_web_fields();

// Whole-value access to a field of corvex_settings: the int of a `choice` or
// `integer` field, the double of a `real` one (a text field reads as 0 and
// ignores a store).
int corvex_setting_load_int(const corvex_setting_field& field);
void corvex_setting_store_int(const corvex_setting_field& field, int value);
double corvex_setting_load_real(const corvex_setting_field& field);
void corvex_setting_store_real(const corvex_setting_field& field, double value);

// Copies every field into corvex_settings; the record takes over the texts.
void corvex_store_settings(const corvex_option_values& values);
// Every field of corvex_settings as it is now (the texts are not copied).
corvex_option_values corvex_load_settings();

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
