// The web thread serving real HTTP on loopback: the bytes on the wire, the
// replies the library gives on our behalf, and the thread's start and stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/settings.h"
#include "support/http_client.h"
#include "support/operations_helper.h"
#include "webgui/http_server.h"
#include "webgui/webgui.h"

using namespace corvex::test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

using client_socket = loopback_socket;

std::optional<std::string> round_trip(int port, const std::string& request) { return http_round_trip(port, request); }
std::string get(const std::string& target) { return http_get_request(target); }

// Port 0 is taken to mean "not listening yet". The port is read once more after the loop, so one
// that appears right at the deadline still counts.
bool wait_for_port(std::chrono::milliseconds limit) {
    auto end = steady::now() + limit;
    while (webgui_port() == 0 && steady::now() < end) std::this_thread::sleep_for(10ms);
    return webgui_port() != 0;
}

class WebServerTest : public operations_test {
protected:
    void SetUp() override {
        operations_test::SetUp();  // keeps every setting and puts it back afterwards
        // The setting keeps a pointer to the fixture's buffer, so a test can change the address by
        // rewriting port_text_ before the start.
        corvex_settings.port.store(port_text_);
        corvex_settings.badpix.store(0);
    }
    void TearDown() override {
        // The web thread must be gone before the settings and port_text_ go away. Some tests have
        // already stopped it, so a second stop has to be harmless.
        webgui_stop();
        operations_test::TearDown();
    }
    int start() {
        webgui_start(&corvex_settings);
        // On a timeout this records a failure but goes on, and the caller gets port 0.
        EXPECT_TRUE(wait_for_port(5000ms));
        return webgui_port();
    }

    // Port 0 lets the system choose a free port, so a port already in use cannot break these
    // tests.
    char port_text_[16] = "127.0.0.1:0";
};

TEST_F(WebServerTest, RepliesCarryOnlyTheirOwnHeadersAndTheFraming) {
    int port = start();
    // The whole reply is compared, so one extra header would fail the test. The success text is 17
    // bytes long.
    EXPECT_EQ(round_trip(port, "POST /set_value HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\nbadpix=2"),
              "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\n{\"success\": true}");
    EXPECT_EQ(corvex_settings.badpix.load(), 2);
    std::optional<std::string> json = round_trip(port, get("/get_value"));
    ASSERT_TRUE(json);
    // The +4 keeps the blank line that ends the headers. 216 bytes is the JSON with one-digit
    // numbers and fps as wide as "0.000000"; a wider default would change it.
    EXPECT_EQ(json->substr(0, json->find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 216\r\nConnection: close\r\n\r\n");
    EXPECT_NE(json->find("\"badpix\": 2,"), std::string::npos);
}

TEST_F(WebServerTest, NothingSentClosesWithoutReplyAndBadPathsAreRefused) {
    int port = start();
    testing::internal::CaptureStderr();
    EXPECT_EQ(round_trip(port, get("/jquery-1.12.0.min.js")), "");
    testing::internal::GetCapturedStderr();
    // Decoded, %00 is a NUL, and code reading the path as a C string would see /x.KRX%00.txt as
    // /x.KRX.
    for (const char* bad : {"/x.KRX%00.txt", "/%00"})
        EXPECT_EQ(round_trip(port, get(bad)), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            << bad;
    // A cross-site write is refused over the wire too.
    EXPECT_EQ(round_trip(port, "GET /set_value?badpix=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n"),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(corvex_settings.badpix.load(), 0);
}

TEST_F(WebServerTest, EncodedDotSegmentsStayInsideTheSource) {
    // webgui_stop frees this text, so it must come from the heap. It is set before the start so
    // that the web thread finds it ready.
    webgui_template = strdup("%s");
    int port = start();
    testing::internal::CaptureStderr();
    for (const char* path : {"/../../etc/", "/%2e%2e/%2E%2E/etc/", "/..%5c..%5cetc/", "//etc//", "/a/%2e%2e/%2e%2e/etc/"})
        round_trip(port, get(path));
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = "webgui: scanning " + src() + "/etc/...\n";
    // Dot segments are dropped, not resolved against their parent: /a/../../etc/ becomes /a/etc/,
    // while the other four paths become /etc/.
    std::string a_line = "webgui: scanning " + src() + "/a/etc/...\n";
    EXPECT_EQ(err, line + line + line + line + a_line);
}

TEST_F(WebServerTest, AnIdleConnectionDoesNotDelayOthers) {
    int port = start();
    // Both connections stay open and silent until the test ends, so a server handling one client
    // at a time would hang on the first.
    client_socket idle1(port), idle2(port);
    ASSERT_GE(idle1.fd, 0);
    ASSERT_GE(idle2.fd, 0);
    auto t0 = steady::now();
    std::optional<std::string> r = round_trip(port, get("/get_value"));
    EXPECT_LT(steady::now() - t0, 1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(0, 15), "HTTP/1.1 200 OK");
}

// The library's accept loop looks at its stop flag every 2 s once it has
// served a request, and a worker waiting for an idle client's request wakes
// only when its wait ends.
TEST_F(WebServerTest, StopReturnsWithinAboutASecondAndTheServerIsGone) {
    for (bool idle_client : {false, true}) {
        int port = start();
        ASSERT_TRUE(round_trip(port, get("/get_value")));
        // Nothing can connect to port 0, so fd stays negative on the pass without a client.
        client_socket idle(idle_client ? port : 0);
        ASSERT_EQ(idle.fd >= 0, idle_client);
        auto t0 = steady::now();
        webgui_stop();
        // 500 ms is well below the 2 s between looks at the stop flag, so stopping must wake the
        // accept loop and not wait for it.
        EXPECT_LT(steady::now() - t0, idle_client ? 1500ms : 500ms) << (idle_client ? "idle client" : "no client");
        EXPECT_EQ(webgui_port(), 0);
        EXPECT_EQ(client_socket(port).fd, -1);
    }
}

TEST_F(WebServerTest, BusyPortIsReportedOnOneLine) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    // Only the bare number is stored; the loopback address in the expected message is added by the
    // web code.
    std::snprintf(port_text_, sizeof port_text_, "%d", ntohs(a.sin_port));

    testing::internal::CaptureStderr();
    // start() would wait for a port that never opens. The capture is read after webgui_stop
    // returns, so the failure must have been reported by then.
    webgui_start(&corvex_settings);
    webgui_stop();
    std::string err = testing::internal::GetCapturedStderr();
    close(busy);
    std::string start = std::string("webgui: cannot listen on 127.0.0.1:") + port_text_ + ": ";
    EXPECT_EQ(err.rfind(start, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

http_handled decline(const http_request&, http_reply&) { return http_handled::no; }

TEST(HttpServer, DeclinedRequestGetsTheLibrarys404) {
    std::string error;
    http_server* server = http_server_start("127.0.0.1:0", decline, &error);
    ASSERT_NE(server, nullptr) << error;
    std::optional<std::string> r = round_trip(http_server_port(server), get("/anything"));
    // Stopped before the assertion, which would otherwise leave the server running when it fails.
    http_server_stop(server);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(0, 22), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r->find("Access-Control"), std::string::npos);
}

}  // namespace
