// Request paths and page texts from fuzzed bytes: a cleaned path never keeps
// a ".." segment, escaped text never holds markup, a percent-encoded path
// decodes back to itself, and template filling matches a plain model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webgui/page_builder.h"
#include "webgui/webgui.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

void check_clean_path(std::string_view in) {
    std::string out = webgui_sanitize_uri(in);
    if (!in.empty() && out[0] != in[0]) std::abort();
    size_t start = 0;
    for (size_t i = 0; i <= out.size(); i++) {
        if (i < out.size() && !is_sep(out[i])) continue;
        // Every segment after a separator: "..", or an empty one, would let a path climb or repeat.
        if (start > 0 && (out.substr(start, i - start) == ".." || (i == start && i < out.size()))) std::abort();
        start = i + 1;
    }
}

void check_escapes(std::string_view in) {
    for (char c : html_escape(in))
        if (c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
    std::string url = url_path_escape(in), back;
    for (size_t i = 0; i < url.size(); i++) {
        char c = url[i];
        if (c == '%') {
            back += char(std::strtol(url.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            if (c == '"' || c == '<' || c == '#' || c == '?' || c == ' ' || c == '&') std::abort();
            back += c;
        }
    }
    if (back != in) std::abort();
}

void check_template(std::string_view tmpl) {
    std::string model;
    int next = 0;
    for (size_t i = 0; i < tmpl.size(); i++) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && next < 6) {
            model += char('A' + next++);
            i++;
        } else if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            model += '%';
            i++;
        } else {
            model += tmpl[i];
        }
    }
    if (webgui_fill_template(tmpl, {"A", "B", "C", "D", "E", "F"}) != model) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    check_clean_path(in);
    check_escapes(in);
    check_template(in);
    return 0;
}
