// printf-style formatting appended to a std::string of any length.
#pragma once
#include <string>

__attribute__((format(printf, 2, 3))) void append_format(std::string& text, const char* format, ...);
