// Command-line options: the fuse_opt table, the plain record it fills, the
// usage list and the source-directory checks of start-up.
#pragma once
#include <fuse_opt.h>

#include <cstddef>
#include <string>

// What fuse_opt writes into: it stores through plain int/double/char* fields,
// so it cannot fill the atomic settings record directly.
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

// Rows in the order the usage list shows them; row 0 is the hidden alias
// "--krx_dir=%s". Ends with an empty row.
extern const struct fuse_opt corvex_options[];

// The frame-rate row is parsed with "%lf" (fuse_opt hands any non-"%s" format
// to sscanf, and "%f" would store a float into the double); users see this text.
inline constexpr const char* kFpsUsageText = "--fps=%f";

// Longest expanded source path is one less than this (terminator included).
inline constexpr std::size_t kExpandedPathBuffer = 260;

// Zeroes *out, runs fuse_opt_parse over args and normalises the frame rate
// (non-finite or negative counts as 0). Returns fuse_opt_parse's result
// (-1 on failure). Unmatched arguments stay in args for the FUSE layer.
int corvex_parse_options(struct fuse_args* args, corvex_option_values* out);

// Copies the parsed values into corvex_settings; the record takes over the
// krx_dir and port texts.
void corvex_store_settings(const corvex_option_values& values);

// Prints the option list on standard output.
void print_usage();

// Expands $NAME, ${NAME} and %NAME% references (NAME = [A-Za-z_][A-Za-z0-9_]*).
// An undefined or malformed reference is copied as written. Returns false when
// the result would not fit kExpandedPathBuffer (260 characters or more).
bool corvex_expand_env(const char* text, std::string* out);

// The source directory to use for the given text: the text itself when it names
// a directory, else its expansion when that does. A relative result is made
// absolute against the start-up directory, since the FUSE layer may change the
// working directory. Returns false when neither names a directory.
bool corvex_resolve_source_dir(const char* given, std::string* out);
