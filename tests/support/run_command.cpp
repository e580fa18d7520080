#include "support/run_command.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace corvex::test {

command_result run_command(const std::string& command, bool merge_stderr) {
    command_result result;
    std::string full = merge_stderr ? command + " 2>&1" : command;
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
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
