// The web interface: an HTTP thread that lists the clips under the source
// directory with their metadata and previews, and reads and changes the
// processing settings while the file system is mounted.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "webgui/http_server.h"

// The record the handler reads and writes; the global one until webgui_start.
extern corvex_settings_t* webgui_settings;
// Texts of "html_template.html" and "jquery-1.12.0.min.js" from the start-up
// directory, loaded on first use (null until then), freed by webgui_stop.
extern char* webgui_template;
extern char* webgui_jquery;

// Remembers the record and starts the web thread. A thread that cannot be
// started leaves the program without a web interface.
void webgui_start(corvex_settings_t* settings);
// Stops the thread, waits for it (about a second at most), frees both texts.
// Safe when the thread never started.
void webgui_stop();
// The thread body: serves until webgui_stop.
void webgui_thread();
// Port the running server listens on; 0 before it listens or when it could not.
int webgui_port();

// One request: settings as JSON, setting changes, the script, a clip row, a
// preview, or else the page of the request path.
http_handled webgui_handler(const http_request& request, http_reply& reply);

// 1 when the whole file (resolved against the start-up directory) was read
// into a new NUL-terminated malloc'd block stored in *out; 0 and null otherwise.
int load_resource(char** out, const char* name);

// The listening address for a port text: a bare number (or nothing: 8000)
// listens on loopback only; "address:port" is used as given; any other form
// gives "" and is not listened on.
std::string webgui_listen_address(const char* port);

// The request path after the library's cleaning: after every separator ("/"
// or "\"), further separators, "." segments followed by a separator and ".."
// segments are dropped, so no path formed from it climbs out of the source.
std::string webgui_sanitize_uri(std::string_view uri);

// The template with each "%s" replaced by the next of the six strings and each
// "%%" by "%"; any other "%" sequence, and a seventh "%s", is copied unchanged.
std::string webgui_fill_template(std::string_view tmpl, const std::array<std::string_view, 6>& values);
