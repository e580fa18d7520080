/*
 * Limits the process to its current mapping, the first field of statm, plus a margin.
 */
#include "support/address_space.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace corvex::test {

void cap_address_space(unsigned long margin) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    struct rlimit limit;
    // Without privileges, a lowered hard limit cannot be raised again.
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(margin);
    setrlimit(RLIMIT_AS, &limit);
}

}  // namespace corvex::test
