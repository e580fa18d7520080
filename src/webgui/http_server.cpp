#include "webgui/http_server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

struct http_server {
    mg_context* ctx = nullptr;
    http_handler handler = nullptr;
    std::string listen;
};

namespace {

constexpr size_t kMaxBody = 1 << 20;

// The handler runs one request at a time: it shares the settings record and
// the page texts with no lock of their own. Taken before any cache lock.
std::mutex g_handler_mutex;

// Where mg_start's complaints go while it runs on this thread.
thread_local std::string* t_start_error = nullptr;

int quiet_log(const mg_connection*, const char* message) {
    if (t_start_error != nullptr && t_start_error->empty()) *t_start_error = message;
    return 1;
}

const char* status_text(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Internal Server Error";
    }
}

int send_reply(mg_connection* conn, const http_reply& reply) {
    std::string bytes = http_reply_bytes(reply);
    mg_write(conn, bytes.data(), bytes.size());
    return reply.status;
}

int send_status(mg_connection* conn, int status) {
    http_reply r;
    r.status = status;
    r.touched = true;
    return send_reply(conn, r);
}

// The library cleans dot segments of the path as sent and leaves decoding to
// us, so that a "%00" can be seen: it would cut the decoded path short and
// make it name something else, so such a request is refused, not served.
bool decode_path(const char* encoded, std::string* out) {
    if (encoded == nullptr || std::strstr(encoded, "%00") != nullptr) return false;
    size_t n = std::strlen(encoded);
    out->assign(n + 1, '\0');
    int len = mg_url_decode(encoded, int(n), out->data(), int(n + 1), 0);
    if (len < 0) return false;
    out->resize(size_t(len));
    return !out->empty() && (*out)[0] == '/';
}

void read_body(mg_connection* conn, std::string* body) {
    char buf[8192];
    while (body->size() < kMaxBody) {
        int n = mg_read(conn, buf, std::min(sizeof buf, kMaxBody - body->size()));
        if (n <= 0) break;
        body->append(buf, size_t(n));
    }
}

int serve_request(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    auto* server = static_cast<http_server*>(info->user_data);
    std::string uri;
    if (!decode_path(info->local_uri, &uri)) return send_status(conn, 400);

    http_request request;
    request.method = info->request_method ? info->request_method : "";
    request.uri = std::move(uri);
    request.query = info->query_string ? info->query_string : "";
    for (int i = 0; i < info->num_headers; i++)
        request.headers.emplace_back(info->http_headers[i].name, info->http_headers[i].value);
    read_body(conn, &request.body);

    http_reply reply;
    http_handled handled;
    {
        std::lock_guard<std::mutex> lock(g_handler_mutex);
        handled = server->handler(request, reply);
    }
    if (handled == http_handled::no) return 0;
    if (!reply.touched) return 1;  // closed with no reply at all
    return send_reply(conn, reply);
}

// Called by the library's C code, which no exception may reach.
int begin_request(mg_connection* conn) {
    try {
        return serve_request(conn);
    } catch (...) {
        return 1;  // the connection closes without a reply
    }
}

// Connects to the server's own listening address and hangs up at once.
void poke_listener(const std::string& listen, int port) {
    // "[addr]:port", "addr:port" or a bare port; a wildcard address is reached on loopback.
    std::string host = "127.0.0.1";
    bool v6 = false;
    if (!listen.empty() && listen[0] == '[') {
        host = listen.substr(1, listen.find(']') - 1);
        v6 = true;
        if (host == "::") host = "::1";
    } else if (size_t colon = listen.rfind(':'); colon != std::string::npos) {
        host = listen.substr(0, colon);
        if (host == "0.0.0.0") host = "127.0.0.1";
    }
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return;
        len = sizeof *a;
    }
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    close(fd);
}

}  // namespace

const char* http_request::header(const char* name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0) return h.second.c_str();
    return nullptr;
}

void http_reply::send_header(const char* name, const char* value) {
    touched = true;
    headers.emplace_back(name, value);
}

void http_reply::send_data(const void* bytes, size_t length) {
    touched = true;
    body.append(static_cast<const char*>(bytes), length);
}

void http_reply::print(std::string_view text) {
    touched = true;
    body.append(text);
}

std::string http_reply_bytes(const http_reply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + status_text(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    return out;
}

bool http_get_var(const http_request& request, const char* name, char* buf, size_t len) {
    if (len == 0) return false;
    buf[0] = '\0';
    // -1: absent, -2: does not fit; the query is asked first, then the body.
    int r = mg_get_var(request.query.data(), request.query.size(), name, buf, len);
    if (r == -1) r = mg_get_var(request.body.data(), request.body.size(), name, buf, len);
    if (r < 0) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

http_server* http_server_start(const char* listen, http_handler handler, std::string* error) {
    auto* server = new http_server;
    server->handler = handler;
    server->listen = listen;
    mg_callbacks callbacks{};
    callbacks.begin_request = begin_request;
    callbacks.log_message = quiet_log;
    // No document root: nothing is ever served from disk by the library.
    // A worker waiting for a slow request sees the stop only when its wait
    // ends, so the wait is kept to a second.
    // An empty allow-origin keeps the library from adding CORS headers.
    const char* options[] = {"listening_ports", listen,
                             "num_threads", "4",
                             "request_timeout_ms", "1000",
                             "enable_keep_alive", "no",
                             "access_control_allow_origin", "",
                             "decode_url", "no",
                             nullptr};
    std::string message;
    mg_init_library(0);
    t_start_error = &message;
    server->ctx = mg_start(&callbacks, server, options);
    t_start_error = nullptr;
    if (server->ctx == nullptr) {
        mg_exit_library();
        delete server;
        if (error) *error = message.empty() ? "cannot start the server" : message;
        return nullptr;
    }
    return server;
}

void http_server_stop(http_server* server) {
    if (server == nullptr) return;
    // Once it has served a connection, the library's accept loop looks at its
    // stop flag only every 2 s; a connection of our own wakes it at once. The
    // poke repeats until the stop is through, in case one came before the flag.
    int port = http_server_port(server);
    std::atomic<bool> stopped{false};
    std::thread stopper;
    try {
        stopper = std::thread([&] {
            mg_stop(server->ctx);
            stopped.store(true);
        });
    } catch (const std::system_error&) {
        mg_stop(server->ctx);  // no thread to spare: the slow stop
        stopped.store(true);
    }
    for (int i = 0; i < 100 && !stopped.load() && port > 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!stopped.load()) poke_listener(server->listen, port);
    }
    if (stopper.joinable()) stopper.join();
    mg_exit_library();
    delete server;
}

int http_server_port(const http_server* server) {
    mg_server_port ports[4];
    int n = mg_get_server_ports(server->ctx, 4, ports);
    return n > 0 ? ports[0].port : 0;
}
