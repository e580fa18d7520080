// The web interface answering real HTTP on loopback: the directory page of a
// folder of 500 indexed clips followed by the 500 delayed row requests the
// page makes, one after another as the page asks for them; and the handler
// alone on the same requests (no sockets), to tell the server's share.
//
// Run: build/corvex_bench --benchmark_filter=Web
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "container/clip_index.h"
#include "support/clip_writer.h"
#include "support/http_client.h"
#include "webgui/webgui.h"

namespace {

constexpr int kClips = 500;

// A folder of clips and a web server over it, built once and shared by both benchmarks. The global
// settings keep raw pointers into src and port_text, so this object must outlive the running
// server.
struct web_tree {
    corvex::test::temp_dir tmp;
    std::string src = tmp / "src";
    std::vector<std::string> names;
    // Port 0 lets the system pick a free port; the real number is read back from webgui_port().
    char port_text[16] = "127.0.0.1:0";
    int port = 0;

    web_tree() {
        mkdir(src.c_str(), 0755);
        corvex::test::simple_clip_options o;
        o.frames = 10;
        o.width = 64;
        o.height = 32;
        for (int i = 0; i < kClips; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "M%04d.KRX", i);
            names.emplace_back(name);
            corvex::test::make_simple_clip(src, name, o);
            count_indexed_video_frames((src + "/" + name).c_str());  // indexed beforehand
        }
        corvex_settings.krx_dir.store(src.data());
        corvex_settings.port.store(port_text);
        std::vector<uint8_t> page = corvex::test::read_file(std::string(CORVEX_SOURCE_DIR) + "/html_template.html");
        // strndup adds the closing NUL that the byte vector does not guarantee.
        webgui_template = strndup(reinterpret_cast<const char*>(page.data()), page.size());
        // The builders' progress lines would drown the figures.
        std::freopen("/dev/null", "w", stderr);
        webgui_start(&corvex_settings);
        // Polls for about five seconds at most (500 waits of 10 ms). If no port appears, port
        // stays 0 and the HTTP benchmark reports an error.
        for (int i = 0; i < 500 && webgui_port() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = webgui_port();
    }
    // The server stops first, because the settings cleared next point into members that are
    // destroyed after this body.
    ~web_tree() {
        webgui_stop();
        corvex_settings.krx_dir.store(nullptr);
        corvex_settings.port.store(nullptr);
    }
};

// Built on first use, before the timed loop, so a filter that leaves out both web benchmarks never
// writes the clips.
web_tree& tree() {
    static web_tree t;
    return t;
}

void BM_WebPageAndAllRowsOverHttp(benchmark::State& state) {
    web_tree& t = tree();
    if (t.port == 0) {
        state.SkipWithError("the web server did not start");
        return;
    }
    for (auto _ : state) {
        size_t bytes = 0;
        auto page = corvex::test::http_round_trip(t.port, corvex::test::http_get_request("/"));
        if (!page || page->find("</table>") == std::string::npos) {
            state.SkipWithError("no page");
            return;
        }
        bytes += page->size();
        for (const std::string& name : t.names) {
            auto row = corvex::test::http_round_trip(t.port, corvex::test::http_get_request("/" + name + "_ROWDATA.html"));
            // All clips are written with the same options, so each row must hold the same cell; a
            // reply without it ends the run instead of being timed.
            if (!row || row->find("<td>f/2.8</td>") == std::string::npos) {
                state.SkipWithError("row without its cells");
                return;
            }
            bytes += row->size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    // One page and 500 rows make 501 requests, and the reported time of an iteration covers them
    // all.
    state.counters["requests"] = kClips + 1;
}
// Real time, since this thread's CPU time would leave out the waits for replies.
BENCHMARK(BM_WebPageAndAllRowsOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Does not look at the port, as requests go straight to webgui_handler. One request object is
// reused with a new uri, while each reply starts empty.
void BM_WebHandlerPageAndAllRows(benchmark::State& state) {
    web_tree& t = tree();
    for (auto _ : state) {
        http_request r;
        r.uri = "/";
        http_reply page;
        webgui_handler(r, page);
        for (const std::string& name : t.names) {
            r.uri = "/" + name + "_ROWDATA.html";
            http_reply row;
            webgui_handler(r, row);
            benchmark::DoNotOptimize(row.body.data());
        }
    }
}
BENCHMARK(BM_WebHandlerPageAndAllRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
