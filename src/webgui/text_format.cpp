/*
 * Appends printf-style output to a string, using a stack buffer for short results and a second
 * formatting pass for longer ones.
 */
#include "webgui/text_format.h"

#include <cstdarg>
#include <cstdio>

void append_format(std::string& text, const char* format, ...) {
    char small[256];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        text.append(small, size_t(n));
        return;
    }
    // Longer than the small buffer: format again straight into the text.
    size_t at = text.size();
    // The extra byte holds vsnprintf's terminator and is cut off below.
    text.resize(at + size_t(n) + 1);
    va_start(ap, format);
    std::vsnprintf(text.data() + at, size_t(n) + 1, format, ap);
    va_end(ap);
    text.resize(at + size_t(n));
}
