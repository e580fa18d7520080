/*
 * Builds the fixed-size DNG header for one raw video frame: a TIFF preamble, a main directory, an
 * EXIF directory and the value area both point into. Directory entries hold small values inline;
 * larger ones are appended to the value area through a `dng_area` cursor, and the entry gets their
 * offset. `build_dng_header` therefore gathers the entries first, appending values as it goes, and
 * writes the two directories at their fixed offsets last. It works in a zeroed private buffer and
 * copies out as much of it as the caller asked for. It may also correct the active area inside the
 * frame record passed in.
 */
#include "writers/dng_header.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "container/byte_reader.h"
#include "writers/camera_tables.h"

using corvex::put_le16;
using corvex::put_le32;

namespace {

constexpr size_t TEXT_FIELD = 32;  // camera and lens names: char[32], NUL optional

// Offset for n more bytes of values, or false when they would pass the area's end.
bool reserve(dng_area& area, uint32_t n, uint32_t* offset) {
    // The position is tested first, so the subtraction cannot wrap. On failure the cursor stays
    // where it was and `*offset` is left unset.
    if (area.position > DNG_HEADER_SIZE || n > DNG_HEADER_SIZE - area.position) return false;
    *offset = area.position;
    area.position += n;
    return true;
}

// Packs bytes lowest first, so the little-endian write of the entry puts them back in their
// original order: {1, 4, 0, 0} becomes 0x00000401 and lands in the file as 01 04 00 00. Bytes past
// the fourth are ignored.
uint32_t inline_bytes(const uint8_t* b, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < 4; i++) v |= uint32_t(b[i]) << (8 * i);
    return v;
}

// Two SHORT values share one entry's value field; the first goes in the low half because that half
// is written first.
uint32_t short_pair(uint32_t first, uint32_t second) {
    return (first & 0xFFFF) | ((second & 0xFFFF) << 16);
}

// Differences of recorded coordinates, wrapping like the camera's 32-bit
// arithmetic instead of overflowing on hostile values.
int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Mirrors the padding step in `dng_put_ascii`: a count of 5 takes 6 bytes, a count of 4 takes 4.
uint32_t even_up(uint32_t n) { return n + (n & 1); }

// Room the values after ReelName can take: BaselineExposureOffset, six EXIF
// rationals and the lens name when it does not fit inline.
uint32_t room_after_reel_name(size_t lens_length) {
    // A 10-character lens name has a count of 11 with its NUL and takes 12 bytes, giving 8 + 48 +
    // 12 = 68. Any value newly added after the reel name must be counted here too, or a long reel
    // name could leave it no room.
    uint32_t lens_count = static_cast<uint32_t>(lens_length) + 1;
    return 8 + 6 * 8 + (lens_count > 4 ? even_up(lens_count) : 0);
}

// `n` must not exceed 9, the pairs that `words` can hold. The casts keep the bit patterns, so
// negative matrix terms survive as two's complement.
uint32_t put_srationals(dng_area& area, const srational* v, uint32_t n) {
    uint32_t words[18];
    for (uint32_t i = 0; i < n && i < 9; i++) {
        words[2 * i] = static_cast<uint32_t>(v[i].num);
        words[2 * i + 1] = static_cast<uint32_t>(v[i].den);
    }
    return dng_put_longs(area, words, 2 * n);
}

}  // namespace

uint64_t dng_header_size() { return DNG_HEADER_SIZE; }

// Two bytes per pixel, in step with the 16 bits per sample declared in tag 258. The widening comes
// before the multiplication, so the product is formed in 64 bits: 1920 x 1080 gives 4147200.
uint64_t dng_image_size(const frame_headers* headers) {
    return uint64_t(headers->rawi.width) * uint64_t(headers->rawi.height) * 2;
}

uint64_t dng_file_size(const frame_headers* headers) { return dng_image_size(headers) + DNG_HEADER_SIZE; }

// Tens go in the high nibble and units in the low one: 59 becomes 0x59. Meant for values up to 99.
uint8_t to_bcd(uint64_t value) { return static_cast<uint8_t>(((value / 10) * 16) | (value % 10)); }

// Returns what goes in the entry's value field: the text itself when it fits in four bytes with
// its NUL, otherwise an offset. `*count` includes the NUL and reflects any cut, so it must be used
// in place of the caller's length.
uint32_t dng_put_ascii(dng_area& area, const char* text, size_t length, uint32_t* count, uint32_t limit) {
    if (limit > DNG_HEADER_SIZE) limit = DNG_HEADER_SIZE;
    if (length + 1 > 4) {
        size_t room = area.position < limit ? limit - area.position : 0;
        // Cuts the text so that it and its NUL end by `limit`. With no room the length becomes 0
        // and the count 1, which then takes the inline path and writes nothing to the area.
        if (length + 1 > room) length = room > 0 ? room - 1 : 0;
    }
    *count = static_cast<uint32_t>(length + 1);
    if (*count <= 4) return inline_bytes(reinterpret_cast<const uint8_t*>(text), length);
    uint32_t offset = area.position;
    std::memcpy(area.bytes + offset, text, length);
    area.bytes[offset + length] = 0;
    area.position = offset + *count;
    if (area.position & 1) area.position++;  // the pad byte stays zero; at most the area's end
    return offset;
}

uint32_t dng_put_rational(dng_area& area, uint32_t numerator, uint32_t denominator) {
    const uint32_t words[2] = {numerator, denominator};
    return dng_put_longs(area, words, 2);
}

uint32_t dng_put_longs(dng_area& area, const uint32_t* values, uint32_t n) {
    uint32_t offset = 0;
    // The bound on `n` comes first so that `4 * n` cannot overflow. A return of 0 means nothing
    // was stored.
    if (n > DNG_HEADER_SIZE / 4 || !reserve(area, 4 * n, &offset)) return 0;
    for (uint32_t i = 0; i < n; i++) put_le32(area.bytes + offset + 4 * i, values[i]);
    return offset;
}

// Splits a frame number into hours, minutes, seconds and frames, stored as BCD in bytes 3 down to
// 0; the other four stay zero. At rate 24, frame 90005 gives 1 h (3605 frames left), 2 min (725
// left), 30 s (5 left) and frame 5, so the bytes start 05 30 02 01.
void dng_time_code(double rate, bool drop_frame, uint64_t frame_number, uint8_t out[8]) {
    std::memset(out, 0, 8);
    // No meaningful time code without a rate that a 32-bit fraction can give.
    if (!std::isfinite(rate) || rate <= 0.0 || rate > 2147483647.0) return;
    // Truncated, so 29.97 subtracts 29 frames per second. Frame 107900 then leaves 3500 after the
    // hour and 1760 after the minute, and ends as 01:01:58:18.
    const uint64_t whole = static_cast<uint64_t>(rate);
    const double inv = 1.0 / rate;
    uint64_t n = frame_number;
    // The seconds follow the real rate while the subtractions use its integer
    // part, so fractional rates drift as recorded cameras expect.
    auto take = [&n](uint64_t amount) { n = amount <= n ? n - amount : 0; };
    const uint64_t h = static_cast<uint64_t>(std::floor((double(n) * inv) * (1.0 / 3600.0)));
    take(whole * h * 3600);
    const uint64_t m = static_cast<uint64_t>(std::floor((double(n) * inv) * (1.0 / 60.0)));
    take(whole * m * 60);
    // The modulo is needed because the truncated rate subtracts too little: frame 107000 at 29.97
    // still has 4340 frames after 59 minutes, which is 144 seconds and is stored as 24.
    const uint64_t s = static_cast<uint64_t>(std::floor(double(n) * inv)) % 60;
    take(whole * s);
    long long nearest = std::llround(rate);
    // The frame count wraps at the rounded rate, 30 for 29.97. The floor of 1 avoids a division by
    // zero for rates under 0.5.
    const uint64_t q = nearest < 1 ? 1 : static_cast<uint64_t>(nearest);
    const uint64_t f = n % q;
    // The masks keep the digits out of the flag bits; 0x40 in this byte marks drop-frame, so frame
    // 29 becomes 0x69 with the flag set.
    out[0] = uint8_t((to_bcd(f) & 0x3F) | (drop_frame ? 0x40 : 0));
    out[1] = to_bcd(s) & 0x7F;
    out[2] = to_bcd(m) & 0x7F;
    out[3] = to_bcd(h) & 0x3F;
}

uint32_t dng_put_time_code(dng_area& area, double rate, bool drop_frame, uint64_t frame_number) {
    uint32_t offset = 0;
    if (!reserve(area, 8, &offset)) return 0;
    dng_time_code(rate, drop_frame, frame_number, area.bytes + offset);
    return offset;
}

uint32_t dng_write_ifd(dng_area& area, uint32_t offset, const dng_entry* entries, uint16_t n) {
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link. The end is computed in
    // 64 bits and checked before anything is written; a directory that does not fit is skipped and
    // `offset` comes back unchanged.
    const uint64_t end = uint64_t(offset) + 2 + 12 * uint64_t(n) + 4;
    if (end > DNG_HEADER_SIZE) return offset;
    uint8_t* p = area.bytes + offset;
    put_le16(p, n);
    p += 2;
    for (uint16_t i = 0; i < n; i++, p += 12) {
        put_le16(p, entries[i].tag);
        put_le16(p + 2, entries[i].type);
        put_le32(p + 4, entries[i].count);
        put_le32(p + 8, entries[i].value);
    }
    // A zero link ends the chain: no further directory follows.
    put_le32(p, 0);
    return static_cast<uint32_t>(end);
}

// Adds the time between the clock block and the frame to the recorded clock time, carrying upward:
// 23:59:50 plus 15 s gives 65 s, 60 min and 24 h, printed as 00:00:05 on the next day.
size_t dng_datetime_text(const frame_headers* headers, char out[DNG_DATETIME_CAPACITY]) {
    const rtci_block& t = headers->rtci;
    const uint64_t since_start = headers->vidf.head.timestamp - t.head.timestamp;
    const uint32_t secs = static_cast<uint32_t>(since_start / 1000000) + t.tm_sec;
    const uint32_t mins = secs / 60 + t.tm_min;
    const uint32_t hours = mins / 60 + t.tm_hour;
    int n = std::snprintf(out, DNG_DATETIME_CAPACITY, "%04u:%02u:%02u %02u:%02u:%02u",
                          uint32_t(t.tm_year) + 1900, uint32_t(t.tm_mon) + 1, uint32_t(t.tm_mday) + hours / 24,
                          hours % 24, mins % 60, secs % 60);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // Measures the stored text, since `n` would be the untruncated length if the buffer were too
    // small.
    return std::strlen(out);
}

uint64_t build_dng_header(frame_headers* headers, uint8_t* out, uint64_t size, double fps_override,
                          const char* reel_name) {
    // Nothing, the record included, is touched when no bytes can be delivered.
    if (headers == nullptr || (out == nullptr && size > 0)) return 0;
    // The trailing `()` zeroes the buffer. Pad bytes, gaps and string ends rely on that.
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[DNG_HEADER_SIZE]());
    if (!work) return 0;
    dng_area area{work.get(), DNG_VALUES_OFFSET};
    uint8_t* b = work.get();

    // The byte-order mark announces little-endian, which the `put_le` writers and the inline
    // packing must match.
    b[0] = 'I';
    b[1] = 'I';
    put_le16(b + 2, 42);
    put_le32(b + 4, DNG_IFD0_OFFSET);

    const char* camera_name = headers->idnt.camera_name;
    // The name may fill its field without a NUL, so its length is bounded. Make is the part before
    // the first space, or the whole name when there is none.
    const size_t name_length = strnlen(camera_name, TEXT_FIELD);
    const char* space = static_cast<const char*>(std::memchr(camera_name, ' ', name_length));
    const size_t make_length = space ? size_t(space - camera_name) : name_length;

    const focal_plane_entry* focal = find_focal_plane(camera_name);
    const camera_matrix_entry* matrices = find_camera_matrix(camera_name);

    // A reference, so the clamp below changes the caller's record.
    raw_format& raw = headers->rawi.raw_info;
    const int width = headers->rawi.width;
    const int height = headers->rawi.height;

    // Binned and line-skipped modes record fewer sensor pixels per unit: the
    // resolutions scale, and a line-skipped 3:5 mode is stretched back vertically.
    rational x_resolution = focal->x_resolution;
    rational y_resolution = focal->y_resolution;
    uint32_t default_scale[4] = {1, 1, 1, 1};
    {
        // Measured before the clamp, so the recording mode is judged by the area as recorded.
        const int32_t aw = wrap_sub(raw.active_right, raw.active_left);
        const int32_t ah = wrap_sub(raw.active_bottom, raw.active_top);
        const double ratio = double(aw) / double(ah);
        if (ratio > 2.0 && ah <= 720) {
            x_resolution.den *= 3;
            y_resolution.den *= 5;
            // The default scale becomes 1/1 across and 5/3 down, so 720 recorded lines display as
            // 1200.
            default_scale[2] = 5;
            default_scale[3] = 3;
        } else if (aw < 2000) {
            x_resolution.den *= 3;
            y_resolution.den *= 3;
        }
    }

    // The clamp stays in the record: a second build and the later corrections see it.
    if (width < raw.active_right || height < raw.active_bottom) {
        raw.active_top = 0;
        raw.active_left = 0;
        raw.active_bottom = height;
        raw.active_right = width;
    }

    // A non-finite or unrepresentable override means the clip's own rate.
    int32_t rate_num;
    int32_t rate_den;
    // The upper bound keeps the cast within 32 bits. An override of 12.5 becomes 12500/1000.
    if (std::isfinite(fps_override) && fps_override > 0.0 && fps_override * 1000.0 < 2147483648.0) {
        rate_num = static_cast<int32_t>(fps_override * 1000.0);
        rate_den = 1000;
    } else {
        rate_num = static_cast<int32_t>(headers->krxi.fps_numerator);
        rate_den = static_cast<int32_t>(headers->krxi.fps_denominator);
    }
    // A zero denominator gives rate 0, for which `dng_time_code` leaves all eight bytes zero.
    const double time_code_rate = rate_den != 0 ? double(rate_num) / double(rate_den) : 0.0;
    // A denominator of 1001 sets the flag and 1000 does not, so an overridden rate is never marked
    // drop-frame.
    const bool drop_frame = rate_den % 10 != 0;

    int32_t bias_num = raw.exposure_bias_num;
    int32_t bias_den = raw.exposure_bias_den;
    // Replaces an undefined fraction with 0/1, meaning no bias.
    if (bias_den == 0) {
        bias_num = 0;
        bias_den = 1;
    }

    rational neutral[3];
    get_as_shot_neutral(headers->wbal, *matrices, neutral);
    const uint32_t neutral_words[6] = {neutral[0].num, neutral[0].den, neutral[1].num,
                                       neutral[1].den, neutral[2].num, neutral[2].den};

    char datetime[DNG_DATETIME_CAPACITY];
    const size_t datetime_length = dng_datetime_text(headers, datetime);

    const char* reel = reel_name ? reel_name : "";
    const char* lens_name = headers->lens.lens_name;
    const size_t lens_length = strnlen(lens_name, TEXT_FIELD);
    static const uint8_t cfa_pattern[4] = {0, 1, 1, 2};
    static const uint8_t dng_version[4] = {1, 4, 0, 0};
    static const char software[] = "Corvex";

    dng_entry ifd0[DNG_IFD0_ENTRIES];
    int i = 0;
    // The index is not checked against the array, so the number of `add` calls must equal the
    // entry constant: more would overrun the list, fewer would write uninitialised entries.
    auto add = [](dng_entry* list, int& k, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        list[k++] = dng_entry{tag, type, count, value};
    };
    auto add_ascii = [&](dng_entry* list, int& k, uint16_t tag, const char* text, size_t length,
                         uint32_t limit) {
        uint32_t count = 0;
        // Done as a separate statement because it sets `count`, which `add` then takes by value.
        uint32_t value = dng_put_ascii(area, text, length, &count, limit);
        add(list, k, tag, DNG_ASCII, count, value);
    };

    // TIFF wants entries in ascending tag order and nothing here sorts them, so a new tag must be
    // inserted at its numeric place.
    add(ifd0, i, 254, DNG_LONG, 1, 0);
    add(ifd0, i, 256, DNG_LONG, 1, uint32_t(width));
    add(ifd0, i, 257, DNG_LONG, 1, uint32_t(height));
    add(ifd0, i, 258, DNG_SHORT, 1, 16);
    add(ifd0, i, 259, DNG_SHORT, 1, 1);
    add(ifd0, i, 262, DNG_SHORT, 1, 32803);
    add(ifd0, i, 266, DNG_SHORT, 1, 1);
    add_ascii(ifd0, i, 271, camera_name, make_length, DNG_HEADER_SIZE);
    add_ascii(ifd0, i, 272, camera_name, name_length, DNG_HEADER_SIZE);
    // The pixel data is a single strip that begins right after the header, which is why the file
    // size is the image size plus the header size.
    add(ifd0, i, 273, DNG_LONG, 1, DNG_HEADER_SIZE);
    add(ifd0, i, 274, DNG_SHORT, 1, 1);
    add(ifd0, i, 277, DNG_SHORT, 1, 1);
    add(ifd0, i, 278, DNG_SHORT, 1, uint32_t(height));
    add(ifd0, i, 279, DNG_LONG, 1, static_cast<uint32_t>(dng_image_size(headers)));
    add(ifd0, i, 284, DNG_SHORT, 1, 1);
    add_ascii(ifd0, i, 305, software, sizeof software - 1, DNG_HEADER_SIZE);
    add_ascii(ifd0, i, 306, datetime, datetime_length, DNG_HEADER_SIZE);
    add(ifd0, i, 33421, DNG_SHORT, 2, short_pair(2, 2));
    add(ifd0, i, 33422, DNG_BYTE, 4, inline_bytes(cfa_pattern, 4));
    add(ifd0, i, 34665, DNG_LONG, 1, DNG_EXIF_OFFSET);
    add(ifd0, i, 50706, DNG_BYTE, 4, inline_bytes(dng_version, 4));
    add_ascii(ifd0, i, 50708, camera_name, name_length, DNG_HEADER_SIZE);
    add(ifd0, i, 50714, DNG_LONG, 1, static_cast<uint32_t>(raw.black_level));
    add(ifd0, i, 50717, DNG_LONG, 1, static_cast<uint32_t>(raw.white_level));
    // The entry counts fractions while `dng_put_longs` counts words: two rationals are four longs.
    add(ifd0, i, 50718, DNG_RATIONAL, 2, dng_put_longs(area, default_scale, 4));
    add(ifd0, i, 50719, DNG_SHORT, 2, short_pair(uint32_t(raw.crop_x), uint32_t(raw.crop_y)));
    add(ifd0, i, 50720, DNG_SHORT, 2,
        short_pair(uint32_t(wrap_sub(raw.active_right, raw.active_left)),
                   uint32_t(wrap_sub(raw.active_bottom, raw.active_top))));
    add(ifd0, i, 50721, DNG_SRATIONAL, 9, put_srationals(area, matrices->color_matrix1, 9));
    add(ifd0, i, 50722, DNG_SRATIONAL, 9, put_srationals(area, matrices->color_matrix2, 9));
    add(ifd0, i, 50728, DNG_RATIONAL, 3, dng_put_longs(area, neutral_words, 6));
    add(ifd0, i, 50730, DNG_SRATIONAL, 1,
        dng_put_rational(area, static_cast<uint32_t>(bias_num), static_cast<uint32_t>(bias_den)));
    add(ifd0, i, 50778, DNG_SHORT, 1, 17);
    add(ifd0, i, 50779, DNG_SHORT, 1, 21);
    {
        const uint32_t active[4] = {uint32_t(raw.active_top), uint32_t(raw.active_left),
                                    uint32_t(raw.active_bottom), uint32_t(raw.active_right)};
        add(ifd0, i, 50829, DNG_LONG, 4, dng_put_longs(area, active, 4));
    }
    add(ifd0, i, 50964, DNG_SRATIONAL, 9, put_srationals(area, matrices->forward_matrix1, 9));
    add(ifd0, i, 50965, DNG_SRATIONAL, 9, put_srationals(area, matrices->forward_matrix2, 9));
    add(ifd0, i, 51043, DNG_BYTE, 8,
        dng_put_time_code(area, time_code_rate, drop_frame, headers->vidf.frame_number));
    add(ifd0, i, 51044, DNG_SRATIONAL, 1,
        dng_put_rational(area, static_cast<uint32_t>(rate_num), static_cast<uint32_t>(rate_den)));
    // The reel name is the only unbounded text: it is cut so that every value after it still fits.
    add_ascii(ifd0, i, 51081, reel, strnlen(reel, DNG_HEADER_SIZE),
              DNG_HEADER_SIZE - room_after_reel_name(lens_length));
    add(ifd0, i, 51109, DNG_SRATIONAL, 1, dng_put_rational(area, 0, 1));

    dng_entry exif[DNG_EXIF_ENTRIES];
    int e = 0;
    {
        // Whole milliseconds, except that a shutter under 1 ms keeps its microseconds.
        const int32_t shutter = static_cast<int32_t>(static_cast<uint32_t>(headers->expo.shutter_us));
        // A shutter of 500 gives 500/1000000, while 20833 gives 20/1000.
        const uint32_t exposure = shutter > 0 && shutter < 1000
                                      ? dng_put_rational(area, uint32_t(shutter), 1000000)
                                      : dng_put_rational(area, static_cast<uint32_t>(shutter / 1000), 1000);
        add(exif, e, 33434, DNG_RATIONAL, 1, exposure);
    }
    add(exif, e, 33437, DNG_RATIONAL, 1, dng_put_rational(area, headers->lens.aperture, 100));
    add(exif, e, 34855, DNG_SHORT, 1, headers->expo.iso);
    add(exif, e, 34864, DNG_SHORT, 1, 3);
    // The version is four characters with no NUL, so it fits inline.
    add(exif, e, 36864, DNG_UNDEFINED, 4, inline_bytes(reinterpret_cast<const uint8_t*>("0230"), 4));
    add(exif, e, 37382, DNG_RATIONAL, 1, dng_put_rational(area, headers->lens.focus_distance, 1));
    add(exif, e, 37386, DNG_RATIONAL, 1, dng_put_rational(area, headers->lens.focal_length, 1));
    add(exif, e, 41486, DNG_RATIONAL, 1, dng_put_rational(area, x_resolution.num, x_resolution.den));
    add(exif, e, 41487, DNG_RATIONAL, 1, dng_put_rational(area, y_resolution.num, y_resolution.den));
    add(exif, e, 41488, DNG_SHORT, 1, focal->resolution_unit);
    add_ascii(exif, e, 42036, lens_name, lens_length, DNG_HEADER_SIZE);

    // Written last, once the entries hold their final offsets.
    dng_write_ifd(area, DNG_IFD0_OFFSET, ifd0, DNG_IFD0_ENTRIES);
    dng_write_ifd(area, DNG_EXIF_OFFSET, exif, DNG_EXIF_ENTRIES);

    // A smaller `size` yields just the leading part of the header; the return value tells how many
    // bytes were copied.
    const uint64_t copied = size < DNG_HEADER_SIZE ? size : DNG_HEADER_SIZE;
    if (copied > 0) std::memcpy(out, b, copied);
    return copied;
}
