// The web interface of a real mount: answered over HTTP by curl, and the
// project's own page driven in headless Chromium as a user would use it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/mount_helper.h"
#include "support/run_command.h"

namespace {

using corvex::test::have_programs;
using corvex::test::read_file;
using corvex::test::shell_quote;
using corvex::test::split_lines;
using corvex::test::text_of;
using corvex_test::corvex_mount;
using corvex_test::frame_name;
using corvex_test::mount_options;
using corvex_test::process_result;
using corvex_test::temp_dir;

// The quote, less-than and ampersand need escaping in HTML; the quote, less-than, hash, percent
// and space also need it in an address. A row or link that misses either escaping fails the
// comparisons below.
const std::string kOddName = "a\"<&#% b.KRX";

process_result sh(const std::string& command, int timeout_s = 30) { return corvex_test::run_shell(command, timeout_s); }
std::string q(const std::string& s) { return shell_quote(s); }

// The cells every generated clip shows after its name (and preview) cells.
std::string clip_cells() {
    // Ten frames at 25 fps last 0.4 s, hence the duration of 00:00. The twelve cells here must
    // keep the order of the page's columns, since the Chromium test reads them by position.
    return "<td>10</td><td>yes</td><td>64 x 32</td><td>25.000</td><td>00:00</td><td>Canon EOS 5D Mark III</td>"
           "<td>1234567890</td><td>EF50mm f/1.8 STM</td><td>2026-12-24 12:15:30</td><td>20ms</td><td>800</td>"
           "<td>f/2.8</td>";
}

// Three clips (one with a name full of markup) and a folder with one more,
// served from a start-up directory that holds the project's page and script.
class WebMount : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT returns from SetUp at once, so the steps after it, the mount
        // included, do not happen.
        SKIP_WITHOUT_FUSE();
        const std::string jquery = std::string(CORVEX_SOURCE_DIR) + "/jquery-1.12.0.min.js";
        if (!corvex::test::file_exists(jquery)) GTEST_SKIP() << "jquery-1.12.0.min.js missing: run scripts/install-deps.sh";
        if (!have_programs({"curl", "gifsicle", "exiftool"})) GTEST_SKIP() << "curl, gifsicle or exiftool missing";
        mkdir(src_.c_str(), 0755);
        mkdir((src_ + "/day2").c_str(), 0755);
        // The page's files get a directory apart from the clips, so they never show up in the
        // listing under test.
        mkdir(cwd_.c_str(), 0755);
        for (const std::string& name : {std::string("A001.KRX"), std::string("B002.KRX"), kOddName})
            corvex::test::make_simple_clip(src_, name, 10, 64, 32, 14);
        corvex::test::make_simple_clip(src_ + "/day2", "C003.KRX", 10, 64, 32, 14);
        // A file that is no clip; the listing must leave it out.
        corvex::test::write_file(src_ + "/notes.txt", {'x'});
        corvex::test::write_file(cwd_ + "/html_template.html",
                                 read_file(std::string(CORVEX_SOURCE_DIR) + "/html_template.html"));
        corvex::test::write_file(cwd_ + "/jquery-1.12.0.min.js", read_file(jquery));
        mount_options o;
        o.cwd = cwd_;
        mount_ = std::make_unique<corvex_mount>(src_, o);
        ASSERT_TRUE(mount_->start()) << mount_->error();
        int port = mount_->web_port();
        // Port 0 stands for no web server found, and the mount's own messages then say why.
        ASSERT_NE(port, 0) << mount_->stderr_text();
        base_ = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped, and mount_ is then still null.
        if (mount_) {
            EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
        }
    }

    // curl's output: the response headers and body when `headers`, else the body.
    std::string curl(const std::string& args, bool headers = false) {
        // The 20 s limit is shorter than the 30 s of sh, so a stalled answer ends as curl's own
        // error. Without -f curl exits with 0 on an HTTP error too, which lets a 403 reach the
        // caller.
        process_result r = sh("curl -s --max-time 20 " + std::string(headers ? "-i " : "") + args);
        EXPECT_EQ(r.exit_code, 0) << args << ": " << r.err;
        return r.out;
    }
    std::string frame_rate(int frame) {
        // The options -s3 -n leave only the bare number, such as "25". The frame is read through
        // the mount, so the answer shows the settings it was made with.
        process_result r = sh("exiftool -s3 -n -FrameRate " + q(mount_->path("A001.KRX/" + frame_name("A001", frame))));
        return r.out;
    }
    // "WxH" of a GIF as gifsicle reads it.
    std::string gif_size(const std::string& path) {
        process_result r = sh("gifsicle --info " + q(path));
        size_t at = r.out.find("logical screen ");
        if (at == std::string::npos) return "no GIF: " + r.out + r.err;
        // 15 is the length of "logical screen "; what follows up to the line's end is the size,
        // four characters for "16x8".
        return r.out.substr(at + 15, r.out.find('\n', at) - at - 15);
    }

    // tmp_ comes first because src_ and cwd_ are built from it. Members are destroyed in reverse,
    // so the mount goes before the directory it serves.
    temp_dir tmp_;
    std::string src_ = tmp_ / "src", cwd_ = tmp_ / "cwd";
    std::unique_ptr<corvex_mount> mount_;
    std::string base_;
};

TEST_F(WebMount, AnswersARealHttpClient) {
    // The defaults are compared as a whole, headers included, so this has to come before the first
    // change of a setting.
    EXPECT_EQ(curl(base_ + "/get_value", true),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 216\r\nConnection: close\r\n\r\n"
              "{\"fps\": \"0.000000\", \"deflicker\": \"0\", \"name_scheme\": 0, \"badpix\": 0, \"chroma_smooth\": 0, "
              "\"stripes\": 0, \"fix_pattern_noise\": 0, \"dual_iso\": 0, \"hdr_interpolation_method\": 0, "
              "\"hdr_no_alias_map\": 0, \"hdr_no_fullres\": 0}");
    EXPECT_EQ(curl("-d badpix=2 " + base_ + "/set_value", true),
              "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\n{\"success\": true}");
    // Only the status code is printed. A change sent from a page of another origin is refused, and
    // dual_iso must still be 0 in the settings read next, while badpix took its 2.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' -d dual_iso=2 " + base_ + "/set_value"),
              "403");
    std::string json = curl(base_ + "/get_value");
    EXPECT_NE(json.find("\"badpix\": 2,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"dual_iso\": 0,"), std::string::npos) << json;

    std::string page = curl(base_ + "/");
    EXPECT_NE(page.find("<title>Corvex: /</title>"), std::string::npos);
    // The listing holds only the address of each clip's row; the cells are fetched from there
    // later.
    EXPECT_NE(page.find("delayedsrc=\"A001.KRX_ROWDATA.html\""), std::string::npos);
    EXPECT_NE(page.find("<a href=\"day2/\">day2</a>"), std::string::npos);
    EXPECT_EQ(page.find("notes.txt"), std::string::npos);

    // A row's links start at the root, here with /day2/, whereas the listing's own addresses are
    // relative to its folder.
    EXPECT_EQ(curl(base_ + "/day2/C003.KRX_ROWDATA.html"),
              "<td><a href=\"/day2/C003.KRX\">C003.KRX</a></td><td><img src=\"#\" "
              "delayedsrc=\"/day2/C003.KRX/_PREVIEW.gif\"/></td>" + clip_cells());
    // The odd name's row is asked for by the address the listing gives it.
    EXPECT_EQ(curl(base_ + "/a%22%3C%26%23%25%20b.KRX_ROWDATA.html"),
              "<td><a href=\"/a%22%3C%26%23%25%20b.KRX\">a&quot;&lt;&amp;#% b.KRX</a></td><td><img src=\"#\" "
              "delayedsrc=\"/a%22%3C%26%23%25%20b.KRX/_PREVIEW.gif\"/></td>" + clip_cells());
    EXPECT_NE(page.find("delayedsrc=\"a%22%3C%26%23%25%20b.KRX_ROWDATA.html\""), std::string::npos);

    // The web preview is the mounted preview file, the same bytes.
    std::string gif = tmp_ / "web.gif";
    // The bytes go to a file, so curl() returns an empty string here and the comparison reads the
    // file.
    curl("-o " + q(gif) + " " + base_ + "/A001.KRX/_PREVIEW.gif");
    EXPECT_EQ(read_file(gif), read_file(mount_->path("A001.KRX/_PREVIEW.gif")));
    EXPECT_EQ(gif_size(gif), "16x8");  // a quarter of the frame each way

    EXPECT_EQ(curl(base_ + "/jquery-1.12.0.min.js"), text_of(read_file(cwd_ + "/jquery-1.12.0.min.js")));
    // Without --path-as-is curl would fold the ../ steps away before sending. The message checked
    // below shows that the server dropped them and looked under the source directory.
    std::string escape = curl("--path-as-is " + base_ + "/../../../../etc/passwd");
    EXPECT_EQ(escape.find("root:"), std::string::npos);
    EXPECT_NE(mount_->stderr_text().find("webgui: scanning " + src_ + "/etc/passwd...\n"), std::string::npos);
}

TEST_F(WebMount, PageWorksInHeadlessChromium) {
    // The system's interpreter is named in full because the python3-selenium package installs for
    // that one.
    if (!have_programs({"chromium", "chromedriver"}) || sh("/usr/bin/python3 -c 'import selenium'").exit_code != 0)
        GTEST_SKIP() << "chromium, chromium-driver or python3-selenium missing";
    // The rate before the page changes it, to set against the 50 at the end.
    EXPECT_EQ(frame_rate(0), "25\n");

    // CORVEX_WEB_SCREENSHOT=FILE keeps the screenshot of the page after "Load", to look at.
    const char* shot = std::getenv("CORVEX_WEB_SCREENSHOT");
    // The script prints one record a line, with tab-separated fields and the kind of record first.
    // Starting a browser is slow, hence 120 s.
    process_result r = sh("/usr/bin/python3 " + q(std::string(CORVEX_SOURCE_DIR) + "/tests/e2e/web_page_check.py") + " " +
                              q(base_ + "/") + " " + q(shot ? shot : tmp_ / "page.png") + " fps=50 badpix=2",
                          120);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << mount_->stderr_text();
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::vector<std::string>> images, statuses;
    std::string load_hidden;
    for (const std::string& line : split_lines(r.out)) {
        std::vector<std::string> f;
        for (size_t at = 0;;) {
            size_t tab = line.find('\t', at);
            // Without a further tab the count is huge and substr takes the rest of the line. Empty
            // fields are kept, so "row", an empty class and a name still give three fields and the
            // positions hold.
            f.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // Rows are keyed by name and stored without the word "row", so index 0 is the class, 1 the
        // name and 2 the preview.
        if (f[0] == "row" && f.size() > 2) rows[f[2]] = std::vector<std::string>(f.begin() + 1, f.end());
        if (f[0] == "image") images.push_back(f);
        if (f[0] == "load_hidden") load_hidden = f[1];
        if (f[0] == "status") statuses.push_back(f);
    }

    // Every delayed row filled with its metadata and lost its "delayed" class.
    ASSERT_EQ(rows.size(), 4u) << r.out;
    for (const std::string& name : {std::string("A001.KRX"), std::string("B002.KRX"), kOddName}) {
        ASSERT_TRUE(rows.count(name)) << name << "\n" << r.out;
        const std::vector<std::string>& row = rows[name];
        EXPECT_TRUE(row[0] == "odd" || row[0] == "even") << row[0];
        // Class, name, preview and the twelve metadata cells make 15; this must hold before the
        // indexes up to 14 are used.
        ASSERT_EQ(row.size(), 15u) << name;
        EXPECT_EQ(row[3], "10");
        EXPECT_EQ(row[5], "64 x 32");
        EXPECT_EQ(row[8], "Canon EOS 5D Mark III");
        EXPECT_EQ(row[14], "f/2.8");
    }
    // A folder has no metadata cells. Were its row absent, the lookup would add an empty one and
    // the size check would fail.
    EXPECT_EQ(rows["day2"].size(), 3u);

    // "Load" hid itself and every preview decoded at the preview's own size.
    EXPECT_EQ(load_hidden, "1");
    // One preview for each of the three clips, none for the folder.
    ASSERT_EQ(images.size(), 3u);
    const std::string size = gif_size(mount_->path("A001.KRX/_PREVIEW.gif"));
    for (const auto& img : images) {
        // 13 is the length of "/_PREVIEW.gif".
        EXPECT_EQ(img[1].substr(img[1].size() - 13), "/_PREVIEW.gif") << img[1];
        EXPECT_EQ(img[2], "100");
        EXPECT_EQ(img[3] + "x" + img[4], size) << img[1];
    }

    // Settings changed on the page are what /get_value gives and what the
    // next frame produced is made with.
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& s : statuses) EXPECT_EQ(s[1], "Saved.");
    std::string json = curl(base_ + "/get_value");
    EXPECT_NE(json.find("\"fps\": \"50.000000\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"badpix\": 2,"), std::string::npos) << json;
    // Frame 1, because frame 0 was already read at 25 fps and a copy kept from then would say
    // nothing about the new rate.
    EXPECT_EQ(frame_rate(1), "50\n");
}

}  // namespace
