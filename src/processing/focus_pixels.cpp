/*
 * Repairs listed pixels of a raw frame from their neighbours, using point lists read from text
 * files. fix_focus_pixels asks find_focus_pixel_map for the list of the frame's camera model and
 * raw size, which comes from a shared cache or, on a first request, from disk. It then shifts each
 * point from sensor to frame coordinates and picks a kernel or a plain copy by its distance from
 * the edges. The kernels weigh neighbours in EV through the lookup tables and write back raw
 * levels. One mutex guards the cache and its settings, but the points are read after it is
 * released.
 */
#include "processing/focus_pixels.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/fault_cleanup.h"
#include "common/settings.h"
#include "processing/wrap_int.h"

namespace {

// Lookups, growth and loading happen under cache_lock. Records are held by pointer
// so that growth of the cache never moves a map a producer is reading.
std::mutex cache_lock;
// Searched from the front, so when two records have the same key the older one is used.
std::vector<std::unique_ptr<focus_pixel_map>> cache;
std::string map_dir_override;
// Kept apart from the string because an empty override is valid and differs from having none.
bool map_dir_overridden = false;
// When set, load_locked takes the same path as a failed allocation.
bool fail_cache_growth = false;

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

int digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than any base used here, so any other character, EOF included, ends a number.
    return 99;
}

// One "%i" conversion: white space, optional sign, then hexadecimal after 0x,
// octal after a leading 0, decimal otherwise. Values beyond 32 bits saturate (they
// then lie outside every frame). False at the end of the file or on text that is
// no number.
bool read_int(FILE* f, int32_t* out) {
    int c;
    do c = std::getc(f);
    while (c != EOF && std::isspace(c));
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(f);
    }
    int base = 10;
    bool have_digit = false;
    // A leading 0 already counts as a digit, so "0" alone reads as 0 and "010" as 8, but "0x"
    // without a hexadecimal digit is rejected.
    if (c == '0') {
        c = std::getc(f);
        if (c == 'x' || c == 'X') {
            base = 16;
            c = std::getc(f);
        } else {
            base = 8;
            have_digit = true;
        }
    }
    int64_t value = 0;
    const int64_t limit = int64_t(1) << 32;
    while (c != EOF && digit_value(c) < base) {
        value = value * base + digit_value(c);
        // Capping at every digit keeps the next multiplication far inside 64 bits, however long
        // the digit string is.
        if (value > limit) value = limit;
        have_digit = true;
        c = std::getc(f);
    }
    // The character that ended the number goes back, so the next call starts with it.
    if (c != EOF) std::ungetc(c, f);
    if (!have_digit) return false;
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    *out = int32_t(value);
    return true;
}

std::string map_path(const std::string& name) {
    if (!map_dir_overridden) return corvex_startup_path(name.c_str());
    // Returns the bare name, which fopen resolves against the current directory; it also keeps
    // back() off an empty string.
    if (map_dir_override.empty()) return name;
    return map_dir_override + (map_dir_override.back() == '/' ? "" : "/") + name;
}

// Called with cache_lock held.
focus_pixel_map* load_locked(uint32_t camera_model, uint32_t raw_width, int32_t raw_height) {
    focus_pixel_map* map;
    try {
        if (fail_cache_growth) throw std::bad_alloc();
        // The record enters the cache before the file is opened. A missing file thus leaves a
        // record with no points, and later searches for that size stop there instead of trying the
        // disk again.
        cache.push_back(std::make_unique<focus_pixel_map>());
        map = cache.back().get();
    } catch (const std::bad_alloc&) {
        // The maps already cached stay: other producers may be reading them.
        std::fputs("malloc error\n", stderr);
        return nullptr;
    }
    *map = focus_pixel_map{camera_model, raw_width, raw_height, 0, 0, nullptr};

    char name[64];
    // The model is in hexadecimal and the size in decimal: model 0x1234 at 1808 x 1190 gives
    // "1234_1808x1190.fpm".
    std::snprintf(name, sizeof name, "%x_%ix%i.fpm", camera_model, int(raw_width), raw_height);
    file_ptr f(std::fopen(map_path(name).c_str(), "r"));
    if (!f) return nullptr;
    std::printf("Loading focus pixel map '%s'...\n", name);
    std::fflush(stdout);

    map->points = static_cast<focus_pixel*>(std::malloc(32 * sizeof(focus_pixel)));
    if (!map->points) {
        std::fputs("malloc error\n", stderr);
        return map;
    }
    map->capacity = 32;
    for (;;) {
        int32_t x, y;
        // Points are x y pairs; an x without a y after it is dropped, and the first text that is
        // no number ends the list.
        if (read_int(f.get(), &x) && read_int(f.get(), &y)) {
            if (!focus_pixel_map_add(map, x, y)) break;
            continue;
        }
        if (std::ferror(f.get()))
            std::fprintf(stderr, "load_focus_pixel_maps: file error: %s\n", std::strerror(errno));
        break;
    }
    return map;
}

// The one-axis kernel: neighbours step apart (1 along the row, the width along the column).
void interpolate_along(uint16_t* frame, int64_t idx, int64_t step, raw2ev_view raw2ev, ev2raw_view ev2raw,
                       int black) {
    // Samples one and three steps away share a colour, and those two steps away share the repaired
    // pixel's own. The first kind only measures how much each side changes; the second supplies
    // the value.
    auto E = [&](int64_t k) { return raw2ev[frame[idx + k * step]]; };
    const int32_t g_before = wabs(wsub(E(-1), E(-3)));
    const int32_t g_after = wabs(wsub(E(3), E(1)));
    const int32_t sum = wadd(g_before, g_after);
    // Both sides are flat, so there is nothing to weigh and the division below would be by zero.
    if (sum == 0) {
        frame[idx] = frame[idx + 2 * step];
        return;
    }
    // The smoother side counts more. With g_before 100 and g_after 300 the sum is 400, giving
    // weights 300 * 256 / 400 = 192 and 64, out of 256.
    const int32_t w_before = wdiv(wmul(wsub(sum, g_before), 256), sum);
    const int32_t w_after = wdiv(wmul(wsub(sum, g_after), 256), sum);
    frame[idx] = ev2raw.to_raw(wadd(wmul(E(-2), w_before) >> 8, wmul(E(2), w_after) >> 8), black);
}

}  // namespace

// Doubles a full array (32, 64, 128 points). On failure it returns 0 and sets the count to 0, so a
// partly read map counts as no map; the old array still belongs to the map.
int focus_pixel_map_add(focus_pixel_map* map, int32_t x, int32_t y) {
    if (map->count == map->capacity) {
        uint64_t capacity = map->capacity ? map->capacity * 2 : 32;
        void* grown = nullptr;
        // The first test catches a doubling that wrapped around, the second a byte count that
        // would not fit size_t.
        if (capacity > map->capacity && capacity <= SIZE_MAX / sizeof(focus_pixel))
            grown = std::realloc(map->points, size_t(capacity) * sizeof(focus_pixel));
        if (!grown) {
            std::fputs("malloc error\n", stderr);
            map->count = 0;
            return 0;
        }
        map->points = static_cast<focus_pixel*>(grown);
        map->capacity = capacity;
    }
    map->points[map->count++] = focus_pixel{x, y};
    return 1;
}

// Loads without searching first, so a repeated call adds another record for the same key.
const focus_pixel_map* load_focus_pixel_maps(uint32_t camera_model, uint32_t raw_width, int32_t raw_height) {
    fault_guarded_lock hold(cache_lock);
    return load_locked(camera_model, raw_width, raw_height);
}

// The mutex is let go on return, yet the pointer stays usable until free_focus_pixel_maps runs.
const focus_pixel_map* find_focus_pixel_map(const frame_headers* hdr) {
    const uint32_t camera_model = hdr->idnt.camera_model;
    const uint32_t raw_width = uint32_t(hdr->rawi.raw_info.raw_width);
    const int32_t raw_height = hdr->rawi.raw_info.raw_height;
    fault_guarded_lock hold(cache_lock);
    for (const auto& map : cache)
        if (map->camera_model == camera_model && map->raw_width == raw_width && map->raw_height == raw_height)
            return map->count > 0 ? map.get() : nullptr;
    return load_locked(camera_model, raw_width, raw_height);
}

// Ends every map pointer handed out before, so no frame may still be under repair. The point
// arrays come from malloc and are freed here by hand.
void free_focus_pixel_maps() {
    fault_guarded_lock hold(cache_lock);
    for (auto& map : cache) std::free(map->points);
    cache.clear();
    cache.shrink_to_fit();
}

// Null returns to the startup path. Records already cached stay, so a new directory affects only
// sizes not looked up yet.
void focus_pixels_set_map_dir(const char* dir) {
    fault_guarded_lock hold(cache_lock);
    map_dir_overridden = dir != nullptr;
    map_dir_override = dir ? dir : "";
}

void focus_pixels_fail_cache_growth(bool fail) {
    std::lock_guard<std::mutex> hold(cache_lock);
    fail_cache_growth = fail;
}

// Reads up to three pixels away on all four sides, so the caller must keep idx at least three from
// each edge.
void interpolate_focus_pixel_2d(uint16_t* frame, int64_t idx, int width, raw2ev_view raw2ev, ev2raw_view ev2raw,
                                int black) {
    const int64_t w = width;
    auto E = [&](int64_t k) { return raw2ev[frame[idx + k]]; };
    const int32_t g_left = wabs(wsub(E(-1), E(-3)));
    const int32_t g_right = wabs(wsub(E(3), E(1)));
    const int32_t g_up = wabs(wsub(E(-w), E(-3 * w)));
    const int32_t g_down = wabs(wsub(E(3 * w), E(w)));
    const int32_t sum = wadd(wadd(g_left, g_right), wadd(g_up, g_down));
    if (sum == 0) {
        frame[idx] = frame[idx + 2];
        return;
    }
    // The four values sum - g add up to 3 * sum, so this divisor makes the weights total about
    // 256. Gradients 100, 100, 100 and 300 give sum 600, divisor 1800 and weights 71, 71, 71 and
    // 42.
    const int32_t divisor = wmul(3, sum);
    auto weight = [&](int32_t g) { return wdiv(wmul(wsub(sum, g), 256), divisor); };
    const int32_t ev = wadd(wadd(wmul(E(-2 * w), weight(g_up)) >> 8, wmul(E(2 * w), weight(g_down)) >> 8),
                            wadd(wmul(E(-2), weight(g_left)) >> 8, wmul(E(2), weight(g_right)) >> 8));
    frame[idx] = ev2raw.to_raw(ev, black);
}

void interpolate_focus_pixel_vertical(uint16_t* frame, int64_t idx, int width, raw2ev_view raw2ev,
                                      ev2raw_view ev2raw, int black) {
    interpolate_along(frame, idx, width, raw2ev, ev2raw, black);
}

void interpolate_focus_pixel_horizontal(uint16_t* frame, int64_t idx, raw2ev_view raw2ev, ev2raw_view ev2raw,
                                        int black) {
    interpolate_along(frame, idx, 1, raw2ev, ev2raw, black);
}

// Repairs in place and in map order, so a point can read neighbours repaired before it. The
// dual-ISO path asks for rows only, because there the rows two above and below have the other
// exposure.
void fix_focus_pixels(const frame_headers* hdr, uint16_t* frame, int horizontal_only) {
    const focus_pixel_map* map = find_focus_pixel_map(hdr);
    if (!map) return;

    // The map is in sensor coordinates; the frame starts at the pan offset, whose
    // column is rounded up to a multiple of 8 and row down to an even number.
    const int64_t x_shift = (int64_t(hdr->vidf.pan_x) + 7) & ~int64_t(7);
    // With pan_x 123 and pan_y 77 the shifts are 128 and 76, so map point (130, 80) lands on frame
    // pixel (2, 4).
    const int64_t y_shift = int64_t(hdr->vidf.pan_y) & ~int64_t(1);
    const int W = hdr->rawi.width;
    const int H = hdr->rawi.height;
    const int black = hdr->rawi.raw_info.black_level;

    // The kernels must get this same black level: the table lookup takes it off and to_raw adds it
    // back.
    const raw2ev_view raw2ev = get_raw2ev_lut(black);
    const ev2raw_view ev2raw = get_ev2raw_lut();
    if (!raw2ev) {
        std::fputs("raw2ev LUT error\n", stderr);
        return;
    }
    // The edge copy reads two columns to the right: narrower frames have no
    // same-colour neighbour for every point.
    if (W < 6) return;

    for (uint64_t p = 0; p < map->count; p++) {
        // Each axis is checked on its own, so a point off one side never wraps
        // onto a neighbouring row.
        const int64_t x = map->points[p].x - x_shift;
        const int64_t y = map->points[p].y - y_shift;
        if (x < 0 || x >= W || y < 0 || y >= H) continue;
        const int64_t idx = x + y * W;
        // The kernels reach three pixels, so x - 3 and x + 3 must both lie in 0..W-1, and likewise
        // for y.
        if (x >= 3 && x <= W - 4 && y >= 3 && y <= H - 4) {
            if (horizontal_only)
                interpolate_focus_pixel_horizontal(frame, idx, raw2ev, ev2raw, black);
            else
                interpolate_focus_pixel_2d(frame, idx, W, raw2ev, ev2raw, black);
            continue;
        }
        if (idx == 0) continue;
        const bool near_x = x <= 3 || x >= W - 3;
        const bool near_y = y <= 3 || y >= H - 3;
        // Too close to a side for the row kernel, but the column still has three pixels both ways.
        if (near_x && !near_y && !horizontal_only) {
            interpolate_focus_pixel_vertical(frame, idx, W, raw2ev, ev2raw, black);
        } else if (!near_x && near_y) {
            interpolate_focus_pixel_horizontal(frame, idx, raw2ev, ev2raw, black);
        } else if (x <= 3) {
            // Corners, and side columns in rows-only mode, copy the same-colour pixel two columns
            // inward, which stays in the same row.
            frame[idx] = frame[idx + 2];
        } else {
            frame[idx] = frame[idx - 2];
        }
    }
}
