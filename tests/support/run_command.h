// Runs an external reader (exiftool, dcraw, ...) through the shell for tests
// that check produced files with independent tools.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

namespace corvex::test {

struct command_result {
    int status = -1;     // exit code, or -1 when the command could not run or was killed
    std::string output;  // standard output; standard error too when asked
};

command_result run_command(const std::string& command, bool merge_stderr = false);

// True when `program` is found on PATH.
bool have_program(const std::string& program);
// True when every one of `programs` is found on PATH.
bool have_programs(std::initializer_list<const char*> programs);

// The lines of a tool's output, without their line ends.
std::vector<std::string> split_lines(const std::string& text);

// Single-quoted for the shell.
std::string shell_quote(const std::string& text);

}  // namespace corvex::test
