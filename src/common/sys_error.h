// Thread-safe system error text for messages (strerror is not guaranteed to be).
#pragma once
#include <cstring>
#include <string>

namespace corvex {

inline std::string sys_error_text(int err) {
    char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return std::string(strerror_r(err, buf, sizeof buf));
#else
    if (strerror_r(err, buf, sizeof buf) != 0) return "Unknown error " + std::to_string(err);
    return std::string(buf);
#endif
}

}  // namespace corvex
