/*
 * Checks the HTML that the web interface builds: the metadata cells of a clip, the row loaded
 * later for it, the clip's own page and the folder listing. Tests that need metadata write a small
 * clip with a chosen index, while listing tests get by with empty files, because rows are chosen
 * by name and type. The listing is parsed back into rows by patterns that must account for the
 * whole page, so stray markup fails a test as well as a missing row. Paths given to the builder
 * are relative to the source directory, which the fixture sets to its temporary directory.
 */
#include "webgui/page_builder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/settings.h"
#include "support/clip_writer.h"
#include "support/operations_helper.h"

using namespace corvex::test;

namespace {

// Compared as exact text, and rows_of cuts it off by its length before parsing. The Load button
// copies delayedsrc into src, which the preview image in a row relies on.
const std::string kListingHeader =
    "<table><tr><th>Filename</th><th>Preview <input type=button onclick=\"$(this).hide(); "
    "$('img').each(function(){$(this).attr('src', $(this).attr('delayedsrc'));$(this).attr('width','100');});\" "
    "value=\"Load\"></input></th><th>Frames</th><th>Audio</th><th>Resolution</th><th>Framerate</th>"
    "<th>Duration</th><th>Camera Model</th><th>Camera Serial</th><th>Lens Name</th><th>Date/Time</th>"
    "<th>Shutter</th><th>ISO</th><th>Aperture</th></tr>";
// The listing's columns without Preview, as a clip's page shows the preview below the table.
const std::string kClipHeader =
    "<table><tr><th>Filename</th><th>Frames</th><th>Audio</th><th>Resolution</th><th>Framerate</th>"
    "<th>Duration</th><th>Camera Model</th><th>Camera Serial</th><th>Lens Name</th><th>Date/Time</th>"
    "<th>Shutter</th><th>ISO</th><th>Aperture</th></tr>";

struct clip_meta {
    // 1000 frames at 24000/1001 last 41.7 seconds, shown as 00:41.
    uint32_t fps_num = 24000, fps_den = 1001;
    uint32_t frames = 1000;  // video entries in the index
    uint16_t audio_class = 1;
    std::string camera = "Canon EOS 5D Mark III", serial = "0123456789", lens = "EF24-70mm f/2.8L";
};

// A clip of one real frame whose index lists it `frames` times, so the frame
// count can be any number without writing that many frames.
void write_meta_clip(const std::string& path, const clip_meta& m) {
    clip_writer w(path);
    krxi_block krxi{};
    krxi.audio_class = m.audio_class;
    krxi.fps_numerator = m.fps_num;
    krxi.fps_denominator = m.fps_den;
    rawi_block rawi{};
    // The resolution cell shows this size, not the 4 x 2 of raw_info, so the one stored frame can
    // stay tiny.
    rawi.width = 1920;
    rawi.height = 1080;
    rawi.raw_info.raw_width = 4;
    rawi.raw_info.raw_height = 2;
    rawi.raw_info.bits_per_pixel = 14;
    rtci_block rtci{};
    // Years count from 1900 and months from 0, so this is 5 January 2015, 09:03:07, shown as
    // "2015-1-5 09:03:07".
    rtci.tm_year = 115, rtci.tm_mon = 0, rtci.tm_mday = 5, rtci.tm_hour = 9, rtci.tm_min = 3, rtci.tm_sec = 7;
    idnt_block idnt{};
    std::strncpy(idnt.camera_name, m.camera.c_str(), 32);
    std::strncpy(idnt.camera_serial, m.serial.c_str(), 32);
    expo_block expo{};
    expo.iso = 800;
    // In microseconds: 20000 is shown as "20ms".
    expo.shutter_us = 20000;
    lens_block lens{};
    // In hundredths: 280 is shown as "f/2.8".
    lens.aperture = 280;
    std::strncpy(lens.lens_name, m.lens.c_str(), 32);

    std::vector<xref_entry> entries;
    // Metadata blocks are indexed with 0 in the second field and video frames with 1, so these six
    // entries don't add to the expected frame count.
    auto other = [&](uint64_t off) { entries.push_back({0, 0, off}); };
    other(w.add_krxi(krxi));
    other(w.add_rawi(rawi));
    other(w.add_rtci(rtci));
    other(w.add_idnt(idnt));
    other(w.add_expo(expo));
    other(w.add_lens(lens));
    uint64_t vidf = w.add_vidf_packed(2000, test_frame(4, 2, 14, 1), 14);
    // Each entry points at the same stored frame.
    for (uint32_t i = 0; i < m.frames; i++) entries.push_back({0, 1, vidf});
    w.write();
    write_index_file(path, entries);
}

// Every file and directory below root, with its size.
std::set<std::string> tree(const std::string& root) {
    std::set<std::string> out;
    // Directories still to visit, relative to root; the empty string is root itself.
    std::vector<std::string> todo{""};
    while (!todo.empty()) {
        std::string rel = todo.back();
        todo.pop_back();
        DIR* d = opendir((root + rel).c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            std::string sub = rel + "/" + name;
            stat((root + sub).c_str(), &st);
            // With the size in the entry, comparing two trees also shows a file whose length
            // changed, not just added or removed names.
            out.insert(sub + " " + std::to_string(st.st_size));
            if (S_ISDIR(st.st_mode)) todo.push_back(sub);
        }
        closedir(d);
    }
    return out;
}

// Turns "%5C" into a backslash. A percent sign with fewer than two characters after it is copied
// as it is; otherwise hexadecimal digits must follow, as std::stoi throws when it finds none.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Makes an empty file, or empties an existing one.
void touch(const std::string& path) { std::ofstream(path) << ""; }

class PageBuilderTest : public operations_test {
protected:
    std::string cells(const std::string& clip_path) {
        std::string text;
        webgui_append_clip_cells(text, clip_path.c_str());
        return text;
    }
};

TEST_F(PageBuilderTest, ClipCellsGiveEveryMetadataCellInOrder) {
    write_meta_clip(real("/m.KRX"), clip_meta{});
    EXPECT_EQ(cells("/m.KRX"),
              "<td>1000</td><td>yes</td><td>1920 x 1080</td><td>23.976</td><td>00:41</td>"
              "<td>Canon EOS 5D Mark III</td><td>0123456789</td><td>EF24-70mm f/2.8L</td>"
              "<td>2015-1-5 09:03:07</td><td>20ms</td><td>800</td><td>f/2.8</td>");
}

// 7200 frames at 24 per second are 300 seconds, or 05:00. 100000 at 25 are 4000 seconds, shown as
// 66:40 because minutes don't carry into hours. A zero numerator or denominator must give zeros in
// both cells, not a division by zero.
TEST_F(PageBuilderTest, RateAndDurationCellsFollowTheClipsFrameRate) {
    struct Case {
        uint32_t num, den, frames;
        const char* cells;
    } cases[] = {
        {24000, 1001, 1000, "<td>23.976</td><td>00:41</td>"},
        {24, 1, 7200, "<td>24.000</td><td>05:00</td>"},
        {25, 1, 100000, "<td>25.000</td><td>66:40</td>"},
        {0, 1, 10, "<td>0.000</td><td>00:00</td>"},
        {25, 0, 10, "<td>0.000</td><td>00:00</td>"},
    };
    for (const Case& c : cases) {
        clip_meta m;
        m.fps_num = c.num, m.fps_den = c.den, m.frames = c.frames;
        // The rate is part of the name, so each case reads a clip of its own and not one an
        // earlier case wrote.
        std::string name = "/r" + std::to_string(c.num) + "_" + std::to_string(c.den) + ".KRX";
        write_meta_clip(real(name), m);
        EXPECT_NE(cells(name).find(std::string("<td>1920 x 1080</td>") + c.cells), std::string::npos)
            << c.num << "/" << c.den << " x " << c.frames << ": " << cells(name);
    }
}

TEST_F(PageBuilderTest, AudioCellSaysNoWithoutAudioClass) {
    clip_meta m;
    m.audio_class = 0;
    write_meta_clip(real("/quiet.KRX"), m);
    // The two cells take 24 characters; the 25th shows that more cells follow.
    EXPECT_EQ(cells("/quiet.KRX").substr(0, 25), "<td>1000</td><td>no</td><");
}

TEST_F(PageBuilderTest, UnreadableClipGivesFrameCountAndAudioOnly) {
    // No block can be read from this text, so the cells that need one are left out altogether, not
    // shown empty.
    std::ofstream(real("/bad.KRX")) << "not a container at all";
    EXPECT_EQ(cells("/bad.KRX"), "<td>0</td><td>no</td>");
}

TEST_F(PageBuilderTest, ContainerTextsAreEscaped) {
    clip_meta m;
    m.camera = "<script>alert(1)</script>";
    m.serial = "a&b";
    m.lens = "\"50mm\"";
    write_meta_clip(real("/x.KRX"), m);
    std::string c = cells("/x.KRX");
    // All three texts come from the clip itself, so markup in them must show as text and not
    // become part of the page.
    EXPECT_NE(c.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td>a&amp;b</td><td>&quot;50mm&quot;</td>"),
              std::string::npos)
        << c;
}

// A row or cell request for anything that is not a clip file reads and writes
// nothing: the index builder would otherwise save an index beside any path,
// even beside the source directory itself.
TEST_F(PageBuilderTest, NonClipPathsGetFailureCellsAndCreateNoFile) {
    // The source directory is moved one level down so that a file saved beside it would land in
    // src(), where the comparison of trees sees it.
    std::string card = real("/card");
    mkdir(card.c_str(), 0755);
    mkdir((card + "/sub").c_str(), 0755);
    mkdir((card + "/dir.KRX").c_str(), 0755);
    std::ofstream(card + "/notes.txt") << "my notes";
    corvex_settings.krx_dir.store(card.data());
    // Taken after the setup is complete; anything that appears later comes from the requests.
    const std::set<std::string> before = tree(src());
    // "/" is what a request for "/_ROWDATA.html" asks for.
    for (const char* path : {"/notes.txt", "", "/", "/sub", "/dir.KRX", "/missing.KRX", "/.KRX"}) {
        // A folder named like a clip, a missing clip and a bare extension must end like the text
        // file: zero frames, no audio.
        EXPECT_EQ(cells(path), "<td>0</td><td>no</td>") << path;
        std::optional<std::string> row = webgui_build_row(path);
        // A row is still returned for such paths, holding the same failure cells.
        ASSERT_TRUE(row);
        EXPECT_NE(row->find("<td>0</td><td>no</td>"), std::string::npos) << path;
    }
    EXPECT_EQ(tree(src()), before);
}

TEST_F(PageBuilderTest, RowHoldsLinkDelayedPreviewAndCells) {
    mkdir(real("/sub").c_str(), 0755);
    write_meta_clip(real("/sub/A.KRX"), clip_meta{});
    std::optional<std::string> row = webgui_build_row("/sub/A.KRX");
    ASSERT_TRUE(row);
    // The image starts with "#" as its source, so the real preview isn't fetched until the
    // listing's Load button is used.
    EXPECT_EQ(*row, "<td><a href=\"/sub/A.KRX\">A.KRX</a></td><td><img src=\"#\" delayedsrc=\"/sub/A.KRX/_PREVIEW.gif\"/></td>" +
                        cells("/sub/A.KRX"));
    // Without a separator the whole path is the shown name; a backslash separates too.
    EXPECT_EQ(webgui_build_row("A.KRX")->substr(0, 34), "<td><a href=\"A.KRX\">A.KRX</a></td>");
    // The link keeps the whole path with the backslash as %5C, while the shown name starts after
    // it.
    EXPECT_EQ(webgui_build_row("/d\\B.KRX")->substr(0, 39), "<td><a href=\"/d%5CB.KRX\">B.KRX</a></td>");
}

TEST_F(PageBuilderTest, ClipPageIsOneRowAndThePreview) {
    mkdir(real("/sub").c_str(), 0755);
    write_meta_clip(real("/sub/A.krx"), clip_meta{});
    std::optional<std::string> page = webgui_build_page("/sub/A.krx");
    ASSERT_TRUE(page);
    // Here the preview is a plain src and loads with the page. The lower-case extension counts as
    // a clip too.
    EXPECT_EQ(*page, kClipHeader + "<tr><td>A.krx</td>" + cells("/sub/A.krx") +
                         "</tr></table><hr/><img src=\"/sub/A.krx/_PREVIEW.gif\"/>");
}

// Rows of the listing, in output order: class, delayedsrc (or "-"), link, shown name.
struct listed {
    std::string cls, delayed, href, shown;
    bool operator==(const listed&) const = default;
};
// Takes rows off the front of the page one by one. A row that fits neither pattern ends the loop,
// and the check on the rest then reports it.
std::vector<listed> rows_of(const std::string& page) {
    std::vector<listed> out;
    static const std::regex clip_row(
        "<tr class=\"([a-z]+)\" delayedsrc=\"([^\"]*)_ROWDATA\\.html\"><td><a href=\"([^\"]*)\">([^<]*)</a> "
        "\\(Loading\\.\\.\\.\\)</td></tr>");
    // The slash that ends a folder link stays outside the group, so href can be compared with the
    // bare name.
    static const std::regex dir_row("<tr class=\"([a-z]+)\"><td><a href=\"([^\"]*)/\">([^<]*)</a></td><td colspan=13 /></tr>");
    std::string rest = page.substr(kListingHeader.size());
    std::smatch m;
    while (!rest.empty() && rest != "</table>") {
        // match_continuous ties the match to the start of rest; without it the search could skip
        // over unexpected text to a later row.
        if (std::regex_search(rest, m, clip_row, std::regex_constants::match_continuous))
            out.push_back({m[1], m[2], m[3], m[4]});
        else if (std::regex_search(rest, m, dir_row, std::regex_constants::match_continuous))
            out.push_back({m[1], "-", m[2], m[3]});
        else
            break;
        // The groups refer into rest, so they are copied out above before rest is replaced.
        rest = m.suffix();
    }
    EXPECT_EQ(rest, "</table>") << "unparsed rest of the page";
    return out;
}

TEST_F(PageBuilderTest, ListingShowsClipsAndFoldersWithAlternatingClasses) {
    touch(real("/a.KRX"));
    touch(real("/b.krx"));
    mkdir(real("/c.KRD").c_str(), 0755);
    touch(real("/notes.txt"));
    mkdir(real("/d").c_str(), 0755);
    // A folder, but its name ends in .KRX, so it must be listed as a clip.
    mkdir(real("/x.KRX").c_str(), 0755);
    std::optional<std::string> page = webgui_build_page("/");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->substr(0, kListingHeader.size()), kListingHeader);
    std::vector<listed> rows = rows_of(*page);
    ASSERT_EQ(rows.size(), 4u);
    // Names are compared as a set because the order of directory entries isn't fixed.
    std::set<std::string> names;
    for (size_t i = 0; i < rows.size(); i++) {
        const listed& r = rows[i];
        names.insert(r.shown);
        bool folder = r.shown == "d";
        // The first row is "odd". Since only shown rows are counted, c.KRD and notes.txt don't
        // disturb the alternation.
        EXPECT_EQ(r.cls, std::string(folder ? "" : "delayed") + (i % 2 == 0 ? "odd" : "even")) << r.shown;
        EXPECT_EQ(r.delayed, folder ? "-" : r.shown);
        EXPECT_EQ(r.href, r.shown);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.KRX", "b.krx", "d", "x.KRX"}));
}

TEST_F(PageBuilderTest, ListingOfMissingFolderIsHeaderOnly) {
    // A folder that doesn't exist and the still empty source directory give the same page: a
    // closed table without rows.
    EXPECT_EQ(webgui_build_page("/nothing/here/"), kListingHeader + "</table>");
    EXPECT_EQ(webgui_build_page("/"), kListingHeader + "</table>");
}

TEST_F(PageBuilderTest, NamesWithMarkupAreEscapedAndLinksDecodeToTheName) {
    // Mixes characters special to HTML with ones special to URLs. The shown name escapes the
    // former and leaves # and % alone, while the link must encode both kinds and still decode to
    // the exact name.
    const std::string name = "q\"<&#% 1.KRX";
    touch(real("/" + name));
    mkdir(real("/dir ?#").c_str(), 0755);
    std::vector<listed> rows = rows_of(*webgui_build_page("/"));
    ASSERT_EQ(rows.size(), 2u);
    for (const listed& r : rows) {
        bool clip = r.delayed != "-";
        EXPECT_EQ(r.shown, clip ? "q&quot;&lt;&amp;#% 1.KRX" : "dir ?#");
        EXPECT_EQ(percent_decode(r.href), clip ? name : "dir ?#");
        EXPECT_EQ(r.href.find_first_of("\"<>&#? "), std::string::npos) << r.href;
    }
    // Slashes stay as path separators, and a percent sign is itself encoded, so that decoding
    // gives back the input.
    EXPECT_EQ(url_path_escape("/a b/c%d#e?f\\g"), "/a%20b/c%25d%23e%3Ff%5Cg");
    EXPECT_EQ(html_escape("<a href='x'>&</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;");
}

TEST_F(PageBuilderTest, ListingOf600ClipsHasEveryRowAndClosesTheTable) {
    // Each row carries the name three times plus its markup, well over 100 characters, so the page
    // passes 60000. A size limit in the builder would show as missing rows or a missing end tag.
    for (int i = 0; i < 600; i++) touch(real("/clip_with_a_long_name_" + std::to_string(i) + ".KRX"));
    std::optional<std::string> page = webgui_build_page("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(rows_of(*page).size(), 600u);
    EXPECT_EQ(page->substr(page->size() - 8), "</table>");
}

TEST(ListingRow, EntriesAreClassifiedByNameThenType) {
    corvex::test::temp_dir dir;
    // Just these two exist on disk. They serve the DT_UNKNOWN cases, where the type has to come
    // from the path; "gone" has neither a type nor a file and is skipped.
    mkdir(dir.file("real_dir").c_str(), 0755);
    touch(dir.file("real_file"));
    struct Case {
        const char* name;
        unsigned char type;
        listing_row expected;
    } cases[] = {
        {".", DT_DIR, listing_row::skip},
        {"..", DT_DIR, listing_row::skip},
        {"c.KRD", DT_DIR, listing_row::skip},
        {"c.krd", DT_REG, listing_row::skip},
        {"KRD", DT_DIR, listing_row::directory},
        {"a.KRX", DT_REG, listing_row::clip},
        {"a.Krx", DT_DIR, listing_row::clip},
        {"a.KRX", DT_LNK, listing_row::clip},
        {"sub", DT_DIR, listing_row::directory},
        {"notes.txt", DT_REG, listing_row::skip},
        {"link", DT_LNK, listing_row::skip},
        {"real_dir", DT_UNKNOWN, listing_row::directory},
        {"real_file", DT_UNKNOWN, listing_row::skip},
        {"gone", DT_UNKNOWN, listing_row::skip},
    };
    // The extension is decided before the type: "c.krd" is skipped even as a regular file, and
    // "a.KRX" is a clip even as a link. "KRD" has no dot, so its type decides and it is a folder.
    for (const Case& c : cases)
        EXPECT_EQ(webgui_listing_row(c.name, c.type, dir.file(c.name).c_str()), c.expected) << c.name << " " << int(c.type);
}

}  // namespace
