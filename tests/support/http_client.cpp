/*
 * Makes one blocking exchange over IPv4 loopback: the round trip opens a loopback_socket, sends
 * the request in a single call and collects bytes until the peer closes. A read that times out
 * discards whatever had already arrived.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvex::test {

loopback_socket::loopback_socket(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
}

loopback_socket::~loopback_socket() {
    if (fd >= 0) close(fd);
}

std::optional<std::string> http_round_trip(int port, const std::string& request) {
    loopback_socket s(port);
    if (s.fd < 0) return std::nullopt;
    // MSG_NOSIGNAL makes sending to a closed connection return an error instead of raising
    // SIGPIPE, which would end the process by default; a partial send counts as failure too.
    if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return std::nullopt;
    std::string reply;
    char buf[16384];
    ssize_t n;
    while ((n = recv(s.fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    if (n < 0) return std::nullopt;
    return reply;
}

std::string http_get_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace corvex::test
