// The 64 KiB DNG header area of a frame: a little-endian TIFF structure with the
// main IFD, the EXIF IFD and their values, then zeros. The frame's 16-bit
// samples follow it in the file.
#pragma once
#include <cstddef>
#include <cstdint>

#include "container/frame_headers.h"

constexpr uint32_t DNG_HEADER_SIZE = 65536;
constexpr uint32_t DNG_IFD0_OFFSET = 8;
constexpr uint16_t DNG_IFD0_ENTRIES = 40;
constexpr uint32_t DNG_EXIF_OFFSET = 494;
constexpr uint16_t DNG_EXIF_ENTRIES = 11;
constexpr uint32_t DNG_VALUES_OFFSET = 632;

// Builds the header for `headers` and copies min(size, 65536) bytes of it to
// `out`; returns that count, or 0 when no work area could be allocated (or
// `out` is null while `size` is not 0), in which case the record is untouched. An
// active area that does not fit the frame is reset to the whole frame in the
// caller's record. `fps_override` > 0 replaces the clip's frame rate;
// `reel_name` (may be null) becomes ReelName.
uint64_t build_dng_header(frame_headers* headers, uint8_t* out, uint64_t size, double fps_override,
                          const char* reel_name);

uint64_t dng_header_size();
uint64_t dng_image_size(const frame_headers* headers);  // width x height x 2
uint64_t dng_file_size(const frame_headers* headers);   // header + image

// TIFF field types in use.
enum dng_type : uint16_t {
    DNG_BYTE = 1,
    DNG_ASCII = 2,
    DNG_SHORT = 3,
    DNG_LONG = 4,
    DNG_RATIONAL = 5,
    DNG_UNDEFINED = 7,
    DNG_SRATIONAL = 10,
};

struct dng_entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;  // the value itself when it fits in 4 bytes, else its offset
};

// The work area and the next free offset of its values area. Every write is
// bounded by the area: nothing is ever written at or past DNG_HEADER_SIZE.
struct dng_area {
    uint8_t* bytes;
    uint32_t position;
};

// Each returns what goes into the entry's value field. A text of count <= 4 is
// returned inline (its bytes, zero-padded); a longer one is placed at the
// position, which then moves to the next even offset. A text that does not fit
// before `limit` (at most the end of the area) is cut; `count` receives the
// ASCII count written (length + 1).
uint32_t dng_put_ascii(dng_area& area, const char* text, size_t length, uint32_t* count,
                       uint32_t limit = DNG_HEADER_SIZE);
uint32_t dng_put_rational(dng_area& area, uint32_t numerator, uint32_t denominator);
uint32_t dng_put_longs(dng_area& area, const uint32_t* values, uint32_t n);
uint32_t dng_put_time_code(dng_area& area, double rate, bool drop_frame, uint64_t frame_number);
// Writes u16 n, the entries and a zero next-IFD offset at `offset`; returns the end.
uint32_t dng_write_ifd(dng_area& area, uint32_t offset, const dng_entry* entries, uint16_t n);

// SMPTE-style time code of a frame: frames, seconds, minutes, hours in BCD, then
// four zero bytes. A rate that is not a positive finite number gives 8 zeros.
void dng_time_code(double rate, bool drop_frame, uint64_t frame_number, uint8_t out[8]);

uint8_t to_bcd(uint64_t value);

// "YYYY:MM:DD hh:mm:ss" of the frame's time (recording start plus the frame's
// offset); the day is not carried into the month. Returns the text's length.
constexpr size_t DNG_DATETIME_CAPACITY = 64;
size_t dng_datetime_text(const frame_headers* headers, char out[DNG_DATETIME_CAPACITY]);
