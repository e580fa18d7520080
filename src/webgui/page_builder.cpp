/*
 * Builds the HTML fragments of the web interface from what lies under the source directory. A
 * request path ending in .KRX gives a one-clip table with its preview image, another path a
 * directory listing. The listing opens no clip: a clip's row is a placeholder naming the address
 * of its cells, and webgui_build_row makes such cells for one clip at a time. Both builders get
 * the clip's data through webgui_append_clip_cells and return nullopt when memory runs out.
 */
#include "webgui/page_builder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/settings.h"
#include "container/clip_index.h"
#include "container/frame_headers.h"
#include "container/krx_blocks.h"
#include "fs/path_mapping.h"
#include "webgui/text_format.h"
#include "writers/clip_wav.h"

namespace {

// Fourteen columns, which must keep the order in which webgui_build_row and the cell helpers write
// them. The button copies delayedsrc to src in each image, so previews load on demand.
constexpr const char* kListingHeader =
    "<table><tr><th>Filename</th><th>Preview <input type=button onclick=\"$(this).hide(); "
    "$('img').each(function(){$(this).attr('src', $(this).attr('delayedsrc'));$(this).attr('width','100');});\" "
    "value=\"Load\"></input></th><th>Frames</th><th>Audio</th><th>Resolution</th><th>Framerate</th>"
    "<th>Duration</th><th>Camera Model</th><th>Camera Serial</th><th>Lens Name</th><th>Date/Time</th>"
    "<th>Shutter</th><th>ISO</th><th>Aperture</th></tr>";

constexpr const char* kClipHeader =
    "<table><tr><th>Filename</th><th>Frames</th><th>Audio</th><th>Resolution</th><th>Framerate</th>"
    "<th>Duration</th><th>Camera Model</th><th>Camera Serial</th><th>Lens Name</th><th>Date/Time</th>"
    "<th>Shutter</th><th>ISO</th><th>Aperture</th></tr>";

// Joined without a separator, so the request path has to bring its leading slash.
std::string source_path(const char* request_path) {
    const char* dir = corvex_settings.krx_dir.load();
    return std::string(dir ? dir : "") + request_path;
}

// The part after the last slash or backslash; the whole path when it has neither.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

bool names_clip(const char* path) { return std::strlen(path) >= 4 && ends_with_nocase(path, ".KRX"); }

// Clip I/O may build and save an index beside the path, so it is done only
// for what can be a container: anything else would have a stray index file
// written, even outside the source directory.
bool is_clip_file(const char* clip_path, const std::string& path) {
    if (!names_clip(clip_path) || *base_name(clip_path) == '\0') return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void append_metadata_cells(std::string& text, const frame_headers& rec, uint32_t frames) {
    uint32_t num = rec.krxi.fps_numerator, den = rec.krxi.fps_denominator;
    // Multiplying before dividing keeps the precision: 1000 frames at 24000/1001 give 1001000 /
    // 24000 = 41 seconds. A zero numerator gives 0 instead of a division by zero.
    uint32_t seconds = num != 0 ? (frames * den) / num : 0;  // in 32 bits: the product wraps for very long clips
    float rate = den != 0 ? float(num) / float(den) : 0.0f;
    append_format(text, "<td>%d x %d</td>", rec.rawi.width, rec.rawi.height);
    append_format(text, "<td>%.3f</td>", double(rate));
    // Minutes are not split into hours: 3700 seconds print as 61:40.
    append_format(text, "<td>%02d:%02d</td>", int(seconds / 60), int(seconds % 60));
    // The length stops at 32 bytes, so a name that fills them without a NUL is not read further.
    for (const char* name : {rec.idnt.camera_name, rec.idnt.camera_serial, rec.lens.lens_name})
        text += "<td>" + html_escape(std::string_view(name, strnlen(name, 32))) + "</td>";
    // Years count from 1900 and months from 0, as in struct tm.
    append_format(text, "<td>%d-%d-%d %02d:%02d:%02d</td>", rec.rtci.tm_year + 1900, rec.rtci.tm_mon + 1,
                  rec.rtci.tm_mday, rec.rtci.tm_hour, rec.rtci.tm_min, rec.rtci.tm_sec);
    // Whole milliseconds, truncated: 16667 shows as 16ms, and anything under 1000 as 0ms.
    append_format(text, "<td>%dms</td>", int32_t(uint32_t(rec.expo.shutter_us)) / 1000);
    append_format(text, "<td>%d</td>", int(rec.expo.iso));
    append_format(text, "<td>f/%.1f</td>", rec.lens.aperture * 0.01);
}

void append_listing(std::string& table, const std::string& dir_path) {
    // The directory is closed on every way out, an exception included. One that cannot be opened
    // leaves the table with its header row alone.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dir_path.c_str()), closedir);
    if (!dir) return;
    int rows = 0;
    while (dirent* e = readdir(dir.get())) {
        listing_row kind = webgui_listing_row(e->d_name, e->d_type, (dir_path + "/" + e->d_name).c_str());
        if (kind == listing_row::skip) continue;
        // Counts written rows, not entries, so skipped ones do not disturb the alternation.
        const char* parity = rows % 2 == 0 ? "odd" : "even";
        std::string link = url_path_escape(e->d_name), shown = html_escape(e->d_name);
        // Links are relative to the listing's address; a directory's ends in a slash so that the
        // links in its own listing resolve below it. The link needs no html_escape inside the
        // attribute, because url_path_escape has already turned quotes, ampersands and angle
        // brackets into %XX.
        if (kind == listing_row::clip)
            table += std::string("<tr class=\"delayed") + parity + "\" delayedsrc=\"" + link +
                     "_ROWDATA.html\"><td><a href=\"" + link + "\">" + shown + "</a> (Loading...)</td></tr>";
        else
            table += std::string("<tr class=\"") + parity + "\"><td><a href=\"" + link + "/\">" + shown +
                     "</a></td><td colspan=13 /></tr>";
        rows++;
    }
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string url_path_escape(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // Unsigned, since a negative char would index before the hex table. Byte 0xC3 becomes "%C3",
    // and a literal percent sign becomes "%25", so a name containing "%20" survives decoding.
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The name is tested before the type, so even a directory ending in .KRX is listed as a clip. A
// symbolic link to a directory is skipped, as its type is DT_LNK.
listing_row webgui_listing_row(const char* name, unsigned char d_type, const char* entry_path) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return listing_row::skip;
    if (std::strlen(name) >= 4 && ends_with_nocase(name, ".KRD")) return listing_row::skip;
    if (ends_with_nocase(name, ".KRX")) return listing_row::clip;
    if (d_type == DT_DIR) return listing_row::directory;
    // Some file systems do not fill in the type, and only then is a stat spent on the entry.
    if (d_type == DT_UNKNOWN) {
        struct stat st;
        if (stat(entry_path, &st) == 0 && S_ISDIR(st.st_mode)) return listing_row::directory;
    }
    return listing_row::skip;
}

void webgui_append_clip_cells(std::string& text, const char* clip_path) {
    std::string path = source_path(clip_path);
    std::fprintf(stderr, "webgui: analyzing %s...\n", path.c_str());
    if (!is_clip_file(clip_path, path)) {
        text += "<td>0</td><td>no</td>";
        return;
    }
    uint32_t frames = count_indexed_video_frames(path.c_str());
    append_format(text, "<td>%d</td>", int(frames));
    text += krx_file_has_audio(krx_open(path.c_str())) ? "<td>yes</td>" : "<td>no</td>";
    frame_headers rec{};
    // Without headers for frame 0 the row ends after the frame count and audio cells.
    if (krx_get_frame_headers(path.c_str(), 0, &rec) != 1) return;
    append_metadata_cells(text, rec, frames);
}

// The handler encloses the whole body, so running out of memory at any step drops the partial
// page. The name alone picks the kind of page: a missing clip still gets its table, with 0 frames
// and no audio.
std::optional<std::string> webgui_build_page(const char* request_path) try {
    std::string path = source_path(request_path);
    std::fprintf(stderr, "webgui: scanning %s...\n", path.c_str());
    std::string table;
    if (names_clip(request_path)) {
        table = kClipHeader;
        table += "<tr><td>" + html_escape(base_name(request_path)) + "</td>";
        webgui_append_clip_cells(table, request_path);
        table += "</tr></table><hr/><img src=\"" + url_path_escape(request_path) + "/_PREVIEW.gif\"/>";
    } else {
        table = kListingHeader;
        append_listing(table, path);
        table += "</table>";
    }
    return table;
} catch (const std::bad_alloc&) {
    return std::nullopt;
}

// Returns bare cells without a tr element, for a row that already exists. Its links use the whole
// clip path, unlike the listing's, which use the entry name.
std::optional<std::string> webgui_build_row(const char* clip_path) try {
    std::string link = url_path_escape(clip_path);
    std::string row = "<td><a href=\"" + link + "\">" + html_escape(base_name(clip_path)) + "</a></td>";
    row += "<td><img src=\"#\" delayedsrc=\"" + link + "/_PREVIEW.gif\"/></td>";
    webgui_append_clip_cells(row, clip_path);
    return row;
} catch (const std::bad_alloc&) {
    return std::nullopt;
}
