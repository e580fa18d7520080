// The clip table page and the cells of one clip row, as HTML text.
//
// Every string put into the HTML is escaped, and paths in href, src and
// delayedsrc attributes are also percent-encoded, so names holding "#", "?",
// "%", spaces or markup link correctly and never run as script.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// For a request path below the source directory: a clip's one-row table with
// its preview when the path ends in ".KRX" (case ignored), else a listing of
// the directory in which each clip row is a placeholder naming the request
// that returns its cells ("%s_ROWDATA.html"). Nothing when memory runs out.
std::optional<std::string> webgui_build_page(const char* request_path);
// The cells of one clip row (name, delayed preview, metadata).
std::optional<std::string> webgui_build_row(const char* clip_path);
// Appends the metadata cells of the clip. A path that is not a clip (not at
// least four characters ending in ".KRX", or not a regular file) gives the
// failure cells "<td>0</td><td>no</td>" without touching any clip file.
void webgui_append_clip_cells(std::string& text, const char* clip_path);

// How the listing shows a directory entry. d_type is readdir's type;
// DT_UNKNOWN is decided by stat of entry_path.
enum class listing_row { skip, clip, directory };
listing_row webgui_listing_row(const char* name, unsigned char d_type, const char* entry_path);

// "&", "<", ">", '"' and "'" as character references.
std::string html_escape(std::string_view text);
// Every byte but letters, digits, "-", ".", "_", "~" and "/" as "%XX".
std::string url_path_escape(std::string_view path);
