// The HTTP server behind the web interface, seen only through these neutral
// request and reply types; this module is the one that talks to civetweb.
//
// The handler is called for every request, one request at a time, and its
// reply is sent whole after it returns (with a Content-Length, so an empty
// piece of body can never end the reply early).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct http_request {
    std::string method;
    std::string uri;    // URL-decoded path with dot segments removed, always beginning with "/"
    std::string query;  // after "?", still URL-encoded
    std::string body;   // as sent (at most 1 MiB is read)
    std::vector<std::pair<std::string, std::string>> headers;
    // Value of the first header of that name (case ignored), or null.
    const char* header(const char* name) const;
};

struct http_reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // False while nothing was given: the connection is then closed without any reply.
    bool touched = false;

    void send_header(const char* name, const char* value);
    void send_data(const void* bytes, size_t length);
    void print(std::string_view text);
};

// What goes on the wire for a touched reply: status line, the handler's
// headers in order, then Content-Length and "Connection: close", then the body.
std::string http_reply_bytes(const http_reply& reply);

enum class http_handled { yes, no };  // no: the library's own 404 answer
using http_handler = http_handled (*)(const http_request& request, http_reply& reply);

// The form variable from the query string, or from the body when the query
// lacks it, URL-decoded into buf (len bytes with its NUL). False, and buf
// empty, when neither has it or its value does not fit.
bool http_get_var(const http_request& request, const char* name, char* buf, size_t len);

struct http_server;

// Starts listening on `listen` (civetweb's "listening_ports" text, e.g.
// "127.0.0.1:8000") with 4 worker threads. Null when it cannot listen; *error
// then says why.
http_server* http_server_start(const char* listen, http_handler handler, std::string* error);
// Stops accepting, waits for the workers and frees the server. Null is allowed.
void http_server_stop(http_server* server);
// The first port the server listens on.
int http_server_port(const http_server* server);
