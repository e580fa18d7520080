#include "support/run_command.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <utility>

#include "support/mount_helper.h"

namespace corvex::test {

command_result run_command(const std::string& command, bool merge_stderr) {
    // Only a bound on a hung tool, far above any tool's real run.
    corvex_test::run_options opts;
    opts.timeout = std::chrono::minutes(10);
    corvex_test::process_result r =
        corvex_test::run_program({"/bin/sh", "-c", merge_stderr ? command + " 2>&1" : command}, opts);
    std::cerr << r.err;  // left visible in the test's log, as the tool printed it
    return {r.exit_code, std::move(r.out)};
}

bool have_program(const std::string& program) {
    return run_command("command -v " + shell_quote(program) + " >/dev/null").status == 0;
}

bool have_programs(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        if (!have_program(p)) return false;
    return true;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

}  // namespace corvex::test
