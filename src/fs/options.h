// Command-line options: the fuse_opt table, the plain record it fills, the
// usage list and the source-directory checks of start-up.
#pragma once
#include <fuse_opt.h>

#include <cstddef>
#include <string>

#include "common/settings.h"

// The fuse_opt rows of every settings field, in the order of the settings
// table (the usage order); the first row is the hidden alias "--krx_dir=%s".
// Ends with an empty row.
const struct fuse_opt* corvex_options();

// Longest expanded source path is one less than this (terminator included).
inline constexpr std::size_t kExpandedPathBuffer = 260;

// Zeroes *out, runs fuse_opt_parse over args and normalises the frame rate
// (non-finite or negative counts as 0). Returns fuse_opt_parse's result
// (-1 on failure). Unmatched arguments stay in args for the FUSE layer.
int corvex_parse_options(struct fuse_args* args, corvex_option_values* out);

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
