// A minimal HTTP client for tests and benchmarks: sends a request exactly as
// written to a loopback port and returns every byte the server sends back.
#pragma once
#include <optional>
#include <string>

namespace corvex::test {

// A connected loopback TCP socket, closed with the scope; fd -1 when it did
// not connect. Reads time out after 5 s.
struct loopback_socket {
    int fd = -1;
    explicit loopback_socket(int port);
    ~loopback_socket();
    loopback_socket(const loopback_socket&) = delete;
    loopback_socket& operator=(const loopback_socket&) = delete;
};

// Sends the request and reads until the server closes; nothing when it could
// not connect, send or read.
std::optional<std::string> http_round_trip(int port, const std::string& request);

// "GET target HTTP/1.1" with a Host header and nothing else.
std::string http_get_request(const std::string& target);

}  // namespace corvex::test
