// Standard output sent to /dev/null for a scope: benchmarks of steps that print
// diagnostics on every call keep them off the report.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace corvex::test {

class quiet_stdout {
public:
    quiet_stdout() : saved_(dup(1)) {
        std::fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~quiet_stdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    int saved_;
};

}  // namespace corvex::test
