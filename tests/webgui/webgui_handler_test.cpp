/*
 * Calls the web request handler and its helper functions directly, without a socket, and checks
 * replies, stored settings and stderr text. The fixture zeroes the web settings and installs a
 * template with six places, so replies can be predicted byte for byte. Requests go through ask(),
 * and json() reads the settings back through the same handler, so a write is checked the way a
 * client would see it. Settings, page texts and the image cache are shared global state, which is
 * why the web code is stopped before the settings are put back. The later tests call the template,
 * path, address and file helpers as plain functions.
 */
#include "webgui/webgui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "fs/image_cache.h"
#include "fs/producers.h"
#include "support/clip_writer.h"
#include "support/operations_helper.h"
#include "webgui/page_builder.h"

using namespace corvex::test;
using header_list = std::vector<std::pair<std::string, std::string>>;

namespace {

// fps and deflicker are JSON strings and the rest plain numbers. The text is compared whole, so
// key order and spacing count too.
const char* kZeroJson =
    "{\"fps\": \"0.000000\", \"deflicker\": \"0\", \"name_scheme\": 0, \"badpix\": 0, \"chroma_smooth\": 0, "
    "\"stripes\": 0, \"fix_pattern_noise\": 0, \"dual_iso\": 0, \"hdr_interpolation_method\": 0, "
    "\"hdr_no_alias_map\": 0, \"hdr_no_fullres\": 0}";
const char* kNoCache = "max-age=0, post-check=0, pre-check=0, no-store, no-cache, must-revalidate";

// Settings all zero, the source in a temporary directory, page texts given by
// the test (the start-up directory holds neither file).
class HandlerTest : public operations_test {
protected:
    void SetUp() override {
        operations_test::SetUp();  // keeps every setting and puts it back afterwards
        for (const corvex_setting_field* f : corvex_setting_web_fields()) {
            // Both stores run on every field, so the loop need not know which type a field has.
            corvex_setting_store_int(*f, 0);
            corvex_setting_store_real(*f, 0.0);
        }
        // Heap memory, because webgui_stop or the test itself frees it. The bars between the
        // places show which value landed where, and a template that is already set keeps the
        // handler from looking for the file.
        webgui_template = strdup("T[%s|%s|%s|%s|%s|%s]");
    }
    void TearDown() override {
        webgui_stop();  // frees both texts
        operations_test::TearDown();
    }

    // The path goes to the handler as given, with no percent-decoding on the way. The reply starts
    // untouched, which lets a test tell an empty reply from none at all. Calls whose result is
    // dropped still check that the handler took the request.
    static http_reply ask(const std::string& uri, const std::string& query = "", const std::string& body = "",
                          const header_list& headers = {}, const char* method = "GET") {
        http_request r;
        r.method = method;
        r.uri = uri;
        r.query = query;
        r.body = body;
        r.headers = headers;
        http_reply reply;
        EXPECT_EQ(webgui_handler(r, reply), http_handled::yes) << uri;
        return reply;
    }
    static std::string json() { return ask("/get_value").body; }

    corvex_settings_t& s_ = corvex_settings;
};

TEST_F(HandlerTest, RoutesAnswerWithTheirExactHeadersAndBodies) {
    // Places one and three both take the request path, place two the source directory and place
    // four the built rows. The rows come from the real builder, so this test checks where they go,
    // not their markup.
    const std::string page = "T[/GET_VALUE|" + src() + "|/GET_VALUE|" + *webgui_build_page("/GET_VALUE") + "|UNKNOWN|UNKNOWN]";
    webgui_jquery = strdup("jQuery();");
    // /GET_VALUE is shown as a page while /get_value is a command, so route names are matched with
    // their case. The preview row has no clip behind it, yet still gets its image header with an
    // empty body.
    struct Case {
        const char* method;
        const char* uri;
        const char* query;
        header_list headers;
        std::string body;
    } cases[] = {
        {"GET", "/get_value", "", {{"Content-Type", "application/json"}}, kZeroJson},
        {"POST", "/get_value", "", {{"Content-Type", "application/json"}}, kZeroJson},
        {"GET", "/set_value", "", {}, "{\"success\": true}"},
        {"GET", "/jquery-1.12.0.min.js", "", {{"Content-Type", "text/javascript"}}, "jQuery();"},
        {"GET", "/GET_VALUE", "", {{"Content-Type", "text/html"}, {"Cache-Control", kNoCache}}, page},
        {"GET", "/a/b.KRX_rowdata.HTML", "", {}, *webgui_build_row("/a/b.KRX")},
        {"GET", "/x_PREVIEW.gif", "", {{"Content-Type", "image/gif"}}, ""},
    };
    for (const Case& c : cases) {
        http_reply r = ask(c.uri, c.query, "", {}, c.method);
        EXPECT_TRUE(r.touched) << c.uri;
        EXPECT_EQ(r.status, 200) << c.uri;
        // The lists are compared in order, so swapping two headers fails as well.
        EXPECT_EQ(r.headers, c.headers) << c.uri;
        EXPECT_EQ(r.body, c.body) << c.uri;
    }
}

// The failed load is not remembered: the pointer stays null and the next request tries the file
// again, hence two messages for two requests. An untouched reply is what makes the server close
// without sending anything.
TEST_F(HandlerTest, MissingScriptSendsNothingAndComplainsEveryTime) {
    testing::internal::CaptureStderr();
    http_reply a = ask("/jquery-1.12.0.min.js");
    http_reply b = ask("/jquery-1.12.0.min.js");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "load_resource: fopen error\nload_resource: fopen error\n");
    EXPECT_FALSE(a.touched);
    EXPECT_FALSE(b.touched);
    EXPECT_EQ(webgui_jquery, nullptr);
}

TEST_F(HandlerTest, MissingTemplateGivesThePageHeadersOnly) {
    std::free(webgui_template);
    // Without this, the webgui_stop in TearDown would free the same memory a second time.
    webgui_template = nullptr;
    testing::internal::CaptureStderr();
    http_reply r = ask("/");
    std::string err = testing::internal::GetCapturedStderr();
    // Searched for and not compared whole, because building the page for a directory also reports
    // its scan on stderr.
    EXPECT_NE(err.find("load_resource: fopen error\n"), std::string::npos) << err;
    EXPECT_TRUE(r.touched);
    EXPECT_EQ(r.headers, (header_list{{"Content-Type", "text/html"}, {"Cache-Control", kNoCache}}));
    EXPECT_EQ(r.body, "");
}

TEST_F(HandlerTest, PageTextsAreEscapedIntoTheTemplate) {
    http_reply r = ask("/<script>x</script>/");
    EXPECT_EQ(r.body.rfind("T[/&lt;script&gt;x&lt;/script&gt;/|" + src() + "|", 0), 0u) << r.body.substr(0, 80);
    // The path is placed in the page more than once, so the whole body is searched, not just the
    // first place.
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
}

TEST_F(HandlerTest, PathsAreCleanedBeforeTheyReachTheSource) {
    // A backslash separates segments just as a slash does, so both requests end at /etc/ below the
    // source. No HTTP server is involved, which shows that the handler cleans the path itself.
    testing::internal::CaptureStderr();
    ask("/../../etc/");
    ask("/..\\..\\etc/");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "webgui: scanning " + src() + "/etc/...\nwebgui: scanning " + src() + "/etc/...\n");
}

TEST_F(HandlerTest, SetValueStoresOnlyTheGivenKey) {
    http_reply r = ask("/set_value", "badpix=2");
    EXPECT_EQ(r.headers, header_list{});
    EXPECT_EQ(r.body, "{\"success\": true}");
    std::string expected = kZeroJson;
    // 11 is the length of "badpix": 0 with its quotes. Comparing the whole JSON shows that the
    // other settings kept their zeros.
    expected.replace(expected.find("\"badpix\": 0"), 11, "\"badpix\": 2");
    EXPECT_EQ(json(), expected);
}

// The query wins over the body, even when its value is then rejected: an overlong deflicker in the
// query leaves 5 in place, and the body's 7 is not used.
TEST_F(HandlerTest, SetValueConvertsNumbersLikeAtofAndAtoiWithoutOverflow) {
    // A value this long is ignored, and so is an empty one, so the setting keeps what it had. Text
    // without a number is different: dual_iso=abc stores 0.
    const std::string too_long(150, '7');
    // deflicker is read as a real number and cut to an integer, so 1e3 gives 1000 and 2500.9 gives
    // 2500. badpix is read as an integer, so 1e3 stops at the "e" and gives 1. Integers out of
    // range are held at INT_MIN or INT_MAX, while an infinite or NaN fps becomes 0.
    struct Case {
        std::string query, body;
        double fps;
        int deflicker, dual_iso, badpix;
    } cases[] = {
        // Starting values for every case: fps 10, deflicker 5, dual_iso 2, badpix 1.
        {"deflicker=2500.9", "", 10, 2500, 2, 1},
        {"", "deflicker=2500.9&dual_iso=abc&fps=", 10, 2500, 0, 1},
        {"fps=23.976", "fps=50", 23.976, 5, 2, 1},
        {"fps=" + too_long, "", 10, 5, 2, 1},
        {"deflicker=" + too_long, "deflicker=7", 10, 5, 2, 1},
        {"fps=inf&deflicker=1e3", "", 0, 1000, 2, 1},
        {"fps=nan&deflicker=nan", "", 0, 0, 2, 1},
        {"fps=-2.5e400&deflicker=-1e20", "", 0, INT_MIN, 2, 1},
        {"badpix=99999999999&dual_iso=-99999999999", "", 10, 5, INT_MIN, INT_MAX},
        {"badpix=%2B3x&dual_iso=-%2B1", "", 10, 5, 0, 3},
        {"dual_iso=+-7", "", 10, 5, -7, 1},   // "+" is a space in a form
        {"fps=2%2C5&badpix=1e3", "", 2, 5, 2, 1},
        {"fps=0x10", "", 16, 5, 2, 1},
        {"", "", 10, 5, 2, 1},
    };
    for (const Case& c : cases) {
        // Settings outlast a request, so each row starts afresh. The starting values are not zero,
        // which tells "stored 0" apart from "left alone".
        s_.fps.store(10);
        s_.deflicker.store(5);
        s_.dual_iso.store(2);
        s_.badpix.store(1);
        EXPECT_EQ(ask("/set_value", c.query, c.body).body, "{\"success\": true}");
        EXPECT_DOUBLE_EQ(s_.fps.load(), c.fps) << c.query << " " << c.body;
        EXPECT_EQ(s_.deflicker.load(), c.deflicker) << c.query << " " << c.body;
        EXPECT_EQ(s_.dual_iso.load(), c.dual_iso) << c.query << " " << c.body;
        EXPECT_EQ(s_.badpix.load(), c.badpix) << c.query << " " << c.body;
    }
}

TEST_F(HandlerTest, SetValueTakesEveryKeyAndGetValueShowsThem) {
    // The keys are sent in a POST body here and in the query further down, so both ways are used
    // for the full set.
    ask("/set_value", "",
        "fps=25&deflicker=3000&name_scheme=1&badpix=2&chroma_smooth=3&stripes=1&fix_pattern_noise=1&dual_iso=2"
        "&hdr_interpolation_method=1&hdr_no_alias_map=1&hdr_no_fullres=1",
        {}, "POST");
    EXPECT_EQ(json(),
              "{\"fps\": \"25.000000\", \"deflicker\": \"3000\", \"name_scheme\": 1, \"badpix\": 2, \"chroma_smooth\": 3, "
              "\"stripes\": 1, \"fix_pattern_noise\": 1, \"dual_iso\": 2, \"hdr_interpolation_method\": 1, "
              "\"hdr_no_alias_map\": 1, \"hdr_no_fullres\": 1}");
    // A long number is not cut: 1e300 prints 301 digits before the point.
    ask("/set_value", "fps=1e300&deflicker=0&name_scheme=0&badpix=0&chroma_smooth=0&stripes=0&fix_pattern_noise=0"
        "&dual_iso=0&hdr_interpolation_method=0&hdr_no_alias_map=0&hdr_no_fullres=0");
    // All other keys are back to one digit, so only fps can change the size: 301 digits in place
    // of one make 300 more bytes.
    EXPECT_EQ(json().size(), std::strlen(kZeroJson) + 300);
}

TEST_F(HandlerTest, CrossSiteSetValueIsRefusedAndChangesNothing) {
    struct Case {
        header_list headers;
        bool refused;
    } cases[] = {
        {{}, false},
        {{{"Sec-Fetch-Site", "cross-site"}}, true},
        {{{"Sec-Fetch-Site", "same-site"}}, true},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8000"}, {"Host", "127.0.0.1:8000"}}, false},
        {{{"Sec-Fetch-Site", "none"}}, false},
        {{{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8000"}}, true},
        {{{"Origin", "http://127.0.0.1:8001"}, {"Host", "127.0.0.1:8000"}}, true},
        {{{"Origin", "null"}, {"Host", "127.0.0.1:8000"}}, true},
        {{{"Origin", "http://127.0.0.1:8000"}}, true},
        {{{"origin", "http://LOCALHOST:8000"}, {"host", "localhost:8000"}}, false},
    };
    for (const Case& c : cases) {
        // Back to 0 each time, so a 2 stored by an earlier row cannot be mistaken for a refused
        // write that got through.
        s_.dual_iso.store(0);
        http_reply r = ask("/set_value", "dual_iso=2", "", c.headers);
        std::string what = c.headers.empty() ? "(none)" : c.headers[0].first + ": " + c.headers[0].second;
        EXPECT_TRUE(r.touched) << what;
        EXPECT_EQ(r.status, c.refused ? 403 : 200) << what;
        EXPECT_EQ(r.body, c.refused ? "" : "{\"success\": true}") << what;
        EXPECT_EQ(s_.dual_iso.load(), c.refused ? 0 : 2) << what;
    }
}

TEST_F(HandlerTest, PreviewComesFromTheCacheEntryOfTheRequestPath) {
    make_simple_clip(src(), "b.KRX", 3, 16, 8, 14);
    http_reply r = ask("/b.KRX/_PREVIEW.gif");
    EXPECT_EQ(r.headers, (header_list{{"Content-Type", "image/gif"}}));
    ASSERT_GE(r.body.size(), 6u);
    EXPECT_EQ(r.body.substr(0, 6), "GIF89a");
    // The cache key is the request path with its preview suffix, not the clip's path on disk.
    EXPECT_EQ(image_buffer_names(), std::vector<std::string>{"/b.KRX/_PREVIEW.gif"});
    // The request's hold and the in-use mark are gone: a new get is the only pin.
    image_buffer* e = image_buffer_get("/b.KRX/_PREVIEW.gif", produce_gif_preview);
    EXPECT_EQ(e->pins.load(), 1u);
    EXPECT_EQ(e->in_use.load(), 0u);
    // image_buffer_get returns the entry pinned, so the test has to give back its own hold.
    image_buffer_unpin(e);
}

TEST_F(HandlerTest, EmptyPreviewIsReleasedToo) {
    // No such clip exists, so there is nothing to send, but the handler has still taken a hold on
    // the cache entry.
    http_reply r = ask("/none.KRX/_PREVIEW.gif");
    EXPECT_TRUE(r.touched);
    EXPECT_EQ(r.body, "");
    // One pin means that only this call holds the entry, so the request gave its own back although
    // the preview was empty.
    image_buffer* e = image_buffer_get("/none.KRX/_PREVIEW.gif", produce_gif_preview);
    EXPECT_EQ(e->pins.load(), 1u);
    image_buffer_unpin(e);
}

// The editing-software naming resolves clip folders only through the names
// it listed, so the web page's previews of real paths come out empty.
TEST_F(HandlerTest, PreviewsAreEmptyUnderEditingSoftwareNames) {
    make_simple_clip(src(), "b.KRX", 3, 16, 8, 14);
    // Clip and request are the same as in the test that gets a full GIF, so the empty body comes
    // from this setting alone.
    s_.name_scheme.store(1);
    http_reply r = ask("/b.KRX/_PREVIEW.gif");
    EXPECT_EQ(r.headers, (header_list{{"Content-Type", "image/gif"}}));
    EXPECT_EQ(r.body, "");
}

// Text is read from left to right, and "%%" is used up as a pair: in "%%s" the s that follows does
// not make a place. A "%%" takes no value, so the next place still gets the next one. A seventh
// "%s" has no value left and is copied as it stands.
TEST(WebTemplate, FillsSixPlacesAndCopiesOtherPercentSequences) {
    struct Case {
        const char* tmpl;
        const char* filled;
    } cases[] = {
        {"a%%b", "a%b"},
        {"%d", "%d"},
        {"x%", "x%"},
        {"%%s", "%s"},
        {"%5s", "%5s"},
        {"width: 100%%;", "width: 100%;"},
        {"%s%s%s%s%s%s%s", "123456%s"},
        {"<%s|%%|%s>", "<1|%|2>"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(webgui_fill_template(c.tmpl, {"1", "2", "3", "4", "5", "6"}), c.filled) << c.tmpl;
    // A value holding "%s" is copied, not filled again.
    EXPECT_EQ(webgui_fill_template("%s-%s", {"%s", "b", "", "", "", ""}), "%s-b");
}

// A ".." is dropped without removing the segment before it: /a/../b gives /a/b, not /b. The first
// separator of a run is kept as written, so a backslash can remain. Only whole segments count, so
// names such as "...", "..b" and "b.." stay, and so does a single dot at the very end.
TEST(WebRequestPath, DotSegmentsAndRepeatedSeparatorsAreDropped) {
    struct Case {
        const char* uri;
        const char* clean;
    } cases[] = {
        {"/", "/"},
        {"/a/b.KRX", "/a/b.KRX"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/../b", "/a/b"},
        {"//x//y", "/x/y"},
        {"/a/./b", "/a/b"},
        {"/a\\..\\..\\b", "/a\\b"},
        {"/a/..", "/a/"},
        {"/a/.", "/a/."},
        {"/.../..b/.c", "/.../..b/.c"},
        {"/a/b../c", "/a/b../c"},
    };
    for (const Case& c : cases) EXPECT_EQ(webgui_sanitize_uri(c.uri), c.clean) << c.uri;
}

// No text or empty text gives the default address. Listening beyond loopback takes an explicit
// host, and an empty result means that the text was refused.
TEST(WebListenAddress, BareNumbersListenOnLoopbackOnly) {
    EXPECT_EQ(webgui_listen_address(nullptr), "127.0.0.1:8000");
    EXPECT_EQ(webgui_listen_address(""), "127.0.0.1:8000");
    EXPECT_EQ(webgui_listen_address("8081"), "127.0.0.1:8081");
    EXPECT_EQ(webgui_listen_address("0.0.0.0:8000"), "0.0.0.0:8000");
    EXPECT_EQ(webgui_listen_address("[::1]:9000"), "[::1]:9000");
    // Forms that would reach every interface, or nothing sensible, are refused.
    for (const char* t : {"8000,8001", "8000s", "+8000", "8000r", ":8000", "host:", "host:80x", "a:1,b:2"})
        EXPECT_EQ(webgui_listen_address(t), "") << t;
}

TEST(LoadResource, ReadsWholeFileOrSaysWhyNot) {
    temp_dir dir;
    // The length is given because a string made from the bare literal would end at the NUL.
    std::ofstream(dir.file("t.txt"), std::ios::binary) << std::string("ab\0cd", 5);
    // A made-up pointer shows that load_resource sets the output itself without freeing what was
    // there. On failure it must become null.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(load_resource(&text, dir.file("t.txt").c_str()), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "ab");  // used up to its first NUL
    // The caller owns the text and releases it with free.
    std::free(text);

    struct Case {
        std::string name, message;
    } cases[] = {
        {dir.file("missing"), "load_resource: fopen error\n"},
        {dir.path(), "load_resource: file error: Is a directory\n"},
    };
    // A directory can be opened for reading but not read, so it fails later than a missing file
    // and gets the system's reason in its message.
    for (const Case& c : cases) {
        text = reinterpret_cast<char*>(1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_resource(&text, c.name.c_str()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(text, nullptr);
    }
}

}  // namespace
