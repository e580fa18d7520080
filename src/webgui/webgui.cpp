/*
 * Serves clip pages and settings over HTTP from a background thread that starts the server, waits
 * for a stop flag and shuts the server down. Each request path is cleaned first, then matched
 * against fixed paths and two suffixes, and otherwise answered with a page built from the
 * template. Reading and changing settings go through the same table of web fields, whose values
 * are atomics in a record shared with the caller. The two loaded texts stay cached until the stop
 * call, which joins the thread before freeing them.
 */
#include "webgui/webgui.h"

#include <locale.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <variant>

#include "fs/image_cache.h"
#include "fs/path_mapping.h"
#include "fs/producers.h"
#include "webgui/page_builder.h"
#include "webgui/text_format.h"

corvex_settings_t* webgui_settings = &corvex_settings;
char* webgui_template = nullptr;
char* webgui_jquery = nullptr;

namespace {

constexpr const char* kTemplateFile = "html_template.html";
constexpr const char* kJqueryFile = "jquery-1.12.0.min.js";
constexpr const char* kNoCache = "max-age=0, post-check=0, pre-check=0, no-store, no-cache, must-revalidate";

std::thread g_thread;
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
bool g_stop = false;
std::atomic<int> g_port{0};

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Numbers are read as atof and atoi read them (the longest numeric prefix,
// 0 when there is none), but in the C locale and without their undefined
// results for values out of range.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

double parse_double(const char* text) { return strtod_l(text, nullptr, c_locale()); }

int clamp_to_int(double v) {
    if (std::isnan(v)) return 0;
    // The bounds are tested before the cast because converting an out-of-range double to int is
    // undefined; 1e12 gives INT_MAX, and 5.9 is cut to 5.
    if (v >= double(INT_MAX)) return INT_MAX;
    if (v <= double(INT_MIN)) return INT_MIN;
    return int(v);
}

int parse_int(const char* text) {
    long v = strtol_l(text, nullptr, 10, c_locale());
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

// The record's field of a settings-table row: an int or a double member.
std::atomic<int>* int_member(corvex_settings_t& s, const corvex_setting_field& f) {
    // get_if gives null when the member is of the other type, so callers can try both readers in
    // turn.
    auto* m = std::get_if<corvex_setting_member<int>>(&f.member);
    return m ? &(s.*(m->in_settings)) : nullptr;
}
std::atomic<double>* real_member(corvex_settings_t& s, const corvex_setting_field& f) {
    auto* m = std::get_if<corvex_setting_member<double>>(&f.member);
    return m ? &(s.*(m->in_settings)) : nullptr;
}

// The page's values in their order: the frame rate and the deflicker target
// as JSON strings, the choices as numbers.
std::string settings_json(corvex_settings_t& s) {
    std::string json = "{";
    for (const corvex_setting_field* f : corvex_setting_web_fields()) {
        if (json.size() > 1) json += ", ";
        if (auto* real = real_member(s, *f))
            append_format(json, "\"%s\": \"%f\"", f->name, real->load());
        else if (auto* i = int_member(s, *f))
            append_format(json, f->kind == corvex_setting_kind::integer ? "\"%s\": \"%d\"" : "\"%s\": %d", f->name,
                          i->load());
    }
    return json + "}";
}

void store_settings(const http_request& request, corvex_settings_t& s) {
    // mg_get_var's buffer size: a value of 100 bytes or more counts as absent.
    char value[100];
    // Each field is stored on its own: a missing or empty parameter leaves its field unchanged,
    // and a concurrent reader can see new values beside old ones.
    for (const corvex_setting_field* f : corvex_setting_web_fields()) {
        if (!http_get_var(request, f->name, value, sizeof value) || value[0] == '\0') continue;
        // Among the int fields the two parsers differ for text such as "1e3": the integer kind
        // stores 1000, while the others stop at the "e" and store 1.
        if (auto* real = real_member(s, *f)) {
            double v = parse_double(value);
            real->store(std::isfinite(v) ? v : 0.0);  // a frame rate of inf or nan would reach the DNG header
        } else if (auto* i = int_member(s, *f)) {
            // The deflicker target is read as a real number and truncated.
            i->store(f->kind == corvex_setting_kind::integer ? clamp_to_int(parse_double(value)) : parse_int(value));
        }
    }
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A page of another site must not change the settings through the user's
// browser: browsers say where a request comes from, curl says nothing.
bool is_cross_site(const http_request& request) {
    if (const char* site = request.header("Sec-Fetch-Site"))
        if (strcasecmp(site, "cross-site") == 0 || strcasecmp(site, "same-site") == 0) return true;
    // The Origin must name the same host and port as the Host header, whatever its scheme:
    // "box:8000" does not match "box:9000". An Origin of "null" has no "://", so the host stays
    // empty and the request is refused.
    if (const char* origin = request.header("Origin")) {
        std::string_view o(origin);
        size_t scheme = o.find("://");
        std::string_view host_port = scheme == std::string_view::npos ? std::string_view() : o.substr(scheme + 3);
        host_port = host_port.substr(0, host_port.find('/'));
        const char* host = request.header("Host");
        if (host == nullptr || host_port.empty() || !equal_nocase(host_port, host)) return true;
    }
    return false;
}

void serve_preview(const std::string& uri, http_reply& reply) {
    // Every hold ends, an empty entry's too and one whose bytes could not be
    // copied for want of memory: a kept pin would make the entry unevictable.
    std::unique_ptr<image_buffer, void (*)(image_buffer*)> node(image_buffer_get(uri.c_str(), produce_gif_preview),
                                                                image_buffer_release);
    reply.send_header("Content-Type", "image/gif");
    if (node && node->data != nullptr) reply.send_data(node->data, size_t(node->data_size));
}

void serve_page(const std::string& uri, http_reply& reply) {
    std::optional<std::string> table = webgui_build_page(uri.c_str());
    if (!table) return;
    reply.send_header("Content-Type", "text/html");
    reply.send_header("Cache-Control", kNoCache);
    // The template is read from disk once and reused; a failed load leaves the pointer null, so
    // the next page request tries again.
    if (webgui_template == nullptr && !load_resource(&webgui_template, kTemplateFile)) return;
    const char* dir = webgui_settings->krx_dir.load();
    // These strings must outlive the print call, as the template filler takes views of them. The
    // table is already HTML and goes in as it is.
    std::string shown_uri = html_escape(uri), shown_dir = html_escape(dir ? dir : "");
    reply.print(webgui_fill_template(webgui_template, {shown_uri, shown_dir, shown_uri, *table, "UNKNOWN", "UNKNOWN"}));
}

// Fixed paths are compared exactly and before the suffixes. Each branch reports the request as
// handled, even when a resource could not be loaded.
http_handled route(const std::string& uri, const http_request& request, http_reply& reply) {
    if (uri == "/get_value") {
        reply.send_header("Content-Type", "application/json");
        reply.print(settings_json(*webgui_settings));
    } else if (uri == "/set_value") {
        if (is_cross_site(request)) {
            reply.status = 403;
            reply.touched = true;
            return http_handled::yes;
        }
        store_settings(request, *webgui_settings);
        reply.print("{\"success\": true}");
    } else if (uri == "/jquery-1.12.0.min.js") {
        if (webgui_jquery == nullptr && !load_resource(&webgui_jquery, kJqueryFile)) return http_handled::yes;
        reply.send_header("Content-Type", "text/javascript");
        reply.print(webgui_jquery);
    } else if (ends_with_nocase(uri.c_str(), "_ROWDATA.html")) {
        // 13 is the length of "_ROWDATA.html", so "/A.KRX_ROWDATA.html" gives the clip path
        // "/A.KRX".
        std::string clip = uri.substr(0, uri.size() - 13);
        if (std::optional<std::string> row = webgui_build_row(clip.c_str())) reply.print(*row);
    } else if (ends_with_nocase(uri.c_str(), "_PREVIEW.gif")) {
        serve_preview(uri, reply);
    } else {
        serve_page(uri, reply);
    }
    return http_handled::yes;
}

}  // namespace

// Copies the path in one pass; after each separator the inner loop drops what may not follow it
// until an ordinary segment starts. A ".." is removed, not resolved: "/a/../b" becomes "/a/b", not
// "/b".
std::string webgui_sanitize_uri(std::string_view uri) {
    std::string out;
    out.reserve(uri.size());
    size_t i = 0, n = uri.size();
    auto at = [&](size_t k) { return k < n ? uri[k] : '\0'; };
    while (i < n) {
        char c = uri[i++];
        out += c;
        if (!is_sep(c)) continue;
        for (;;) {
            if (i < n && is_sep(uri[i])) {
                i++;
            } else if (at(i) == '.' && i + 1 < n && is_sep(uri[i + 1])) {
                i += 2;
            } else if (at(i) == '.' && at(i + 1) == '.' && (i + 2 == n || is_sep(uri[i + 2]))) {
                // Only the two dots are skipped; a separator after them goes in the next pass. A
                // name such as "..x" fails the test and is kept.
                i += 2;
            } else {
                break;
            }
        }
    }
    return out;
}

// Only the template is scanned, not the inserted values, so a clip name holding "%s" cannot shift
// the later ones. "%%s" gives the text "%s", since both percent signs are consumed together.
std::string webgui_fill_template(std::string_view tmpl, const std::array<std::string_view, 6>& values) {
    std::string out;
    out.reserve(tmpl.size() + values[3].size());
    size_t next = 0;
    for (size_t i = 0; i < tmpl.size(); i++) {
        char c = tmpl[i];
        char d = i + 1 < tmpl.size() ? tmpl[i + 1] : '\0';
        if (c == '%' && d == 's' && next < values.size()) {
            out += values[next++];
            i++;
        } else if (c == '%' && d == '%') {
            out += '%';
            i++;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

bool all_digits(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string webgui_listen_address(const char* port) {
    if (port == nullptr || port[0] == '\0') return "127.0.0.1:8000";
    std::string_view text(port);
    if (all_digits(text)) return std::string("127.0.0.1:") + port;
    // Only one "address:port": the library's other forms (lists, "s" or "+"
    // marks, "r" redirects) would listen on every interface unasked.
    size_t colon = text.rfind(':');
    // The last colon splits address from port: ":8000" and "host:80s" are rejected, and the comma
    // test catches a list such as "80,host:81", whose tail looks valid.
    if (colon == std::string_view::npos || colon == 0 || !all_digits(text.substr(colon + 1)) ||
        text.find(',') != std::string_view::npos)
        return "";
    return std::string(text);
}

int load_resource(char** out, const char* name) {
    *out = nullptr;
    std::string path = corvex_startup_path(name);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "load_resource: fopen error\n");
        return 0;
    }
    auto file_error = [&]() {
        std::fprintf(stderr, "load_resource: file error: %s\n", std::strerror(errno));
        std::fclose(f);
        return 0;
    };
    // A directory opens, and its end is no size to allocate.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return file_error();
    }
    if (std::fseek(f, 0, SEEK_END) != 0) return file_error();
    long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return file_error();
    // The zeroed byte beyond the file's size is the terminator; an empty file gives an empty
    // string, not a failure.
    char* text = static_cast<char*>(std::calloc(size_t(size) + 1, 1));
    if (text == nullptr) {
        std::fprintf(stderr, "load_resource: malloc error\n");
        std::fclose(f);
        return 0;
    }
    if (std::fread(text, 1, size_t(size), f) != size_t(size) && std::ferror(f)) {
        std::free(text);
        return file_error();
    }
    std::fclose(f);
    *out = text;
    return 1;
}

http_handled webgui_handler(const http_request& request, http_reply& reply) {
    try {
        return route(webgui_sanitize_uri(request.uri), request, reply);
    } catch (const std::bad_alloc&) {
        reply = http_reply();
        return http_handled::no;
    }
}

// The try around the whole body is needed because an exception leaving a thread's function ends
// the process.
void webgui_thread() try {
    const char* port = webgui_settings->port.load();
    std::string listen = webgui_listen_address(port);
    if (listen.empty()) {
        std::fprintf(stderr, "webgui: cannot listen on %s: not a port or address:port\n", port);
        return;
    }
    std::string error;
    http_server* server = http_server_start(listen.c_str(), webgui_handler, &error);
    if (server == nullptr) {
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        std::fprintf(stderr, "webgui: cannot listen on %s: %s\n", listen.c_str(), error.c_str());
        return;
    }
    g_port.store(http_server_port(server));
    {
        // The flag is tested under the lock before waiting, so a stop that comes first is not
        // missed.
        std::unique_lock<std::mutex> lock(g_stop_mutex);
        while (!g_stop) g_stop_cv.wait_for(lock, std::chrono::seconds(1));
    }
    g_port.store(0);
    http_server_stop(server);
} catch (const std::exception&) {
    // Out of memory before the server ran: the program goes on without a web interface.
}

// The record and the cleared flag must be in place before the thread exists, since its body reads
// both. After a start, webgui_stop must run before the next one: assigning to a std::thread that
// is still joinable terminates the process.
void webgui_start(corvex_settings_t* settings) {
    webgui_settings = settings;
    {
        std::lock_guard<std::mutex> lock(g_stop_mutex);
        g_stop = false;
    }
    try {
        g_thread = std::thread(webgui_thread);
    } catch (...) {
        // No thread, no web interface; the file system runs on without it.
    }
}

void webgui_stop() {
    {
        std::lock_guard<std::mutex> lock(g_stop_mutex);
        g_stop = true;
    }
    g_stop_cv.notify_all();
    // The join comes before the frees because request handlers use both texts until the thread has
    // stopped the server. The null pointers make a later start load them again.
    if (g_thread.joinable()) g_thread.join();
    std::free(webgui_jquery);
    webgui_jquery = nullptr;
    std::free(webgui_template);
    webgui_template = nullptr;
}

int webgui_port() { return g_port.load(); }
