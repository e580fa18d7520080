// KRX container blocks as the system reads them. Container data is always read
// from byte copies through byte_reader (little-endian, packed, unaligned); the
// structures below are plain decoded views of those copies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Block types compared as the 32-bit little-endian value of their four characters.
constexpr uint32_t krx_fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | (uint32_t(uint8_t(s[1])) << 8) |
           (uint32_t(uint8_t(s[2])) << 16) | (uint32_t(uint8_t(s[3])) << 24);
}
constexpr uint32_t KRX_KRXI = krx_fourcc("KRXI");
constexpr uint32_t KRX_VIDF = krx_fourcc("VIDF");
constexpr uint32_t KRX_AUDF = krx_fourcc("AUDF");
constexpr uint32_t KRX_RAWI = krx_fourcc("RAWI");
constexpr uint32_t KRX_RTCI = krx_fourcc("RTCI");
constexpr uint32_t KRX_IDNT = krx_fourcc("IDNT");
constexpr uint32_t KRX_EXPO = krx_fourcc("EXPO");
constexpr uint32_t KRX_LENS = krx_fourcc("LENS");
constexpr uint32_t KRX_WBAL = krx_fourcc("WBAL");
constexpr uint32_t KRX_WAVI = krx_fourcc("WAVI");
constexpr uint32_t KRX_DEBG = krx_fourcc("DEBG");
constexpr uint32_t KRX_XREF = krx_fourcc("XREF");
constexpr uint32_t KRX_NULL = krx_fourcc("NULL");

// Sizes of the fixed block copies.
constexpr size_t KRX_HEAD_SIZE = 16;
constexpr size_t KRXI_SIZE = 52;
constexpr size_t VIDF_HEAD_SIZE = 32;
constexpr size_t AUDF_HEAD_SIZE = 24;
constexpr size_t RAWI_SIZE = 180;
constexpr size_t RTCI_SIZE = 44;
constexpr size_t IDNT_SIZE = 84;
constexpr size_t EXPO_SIZE = 40;
constexpr size_t LENS_SIZE = 96;
constexpr size_t WBAL_SIZE = 44;
constexpr size_t WAVI_SIZE = 32;
constexpr size_t DEBG_HEAD_SIZE = 24;
constexpr size_t XREF_HEAD_SIZE = 24;
constexpr size_t XREF_ENTRY_SIZE = 12;

constexpr uint32_t KRX_MIN_BLOCK_SIZE = 16;
constexpr uint32_t KRX_MAX_BLOCK_SIZE = 0x40000000;

constexpr uint16_t KRX_VIDEO_CLASS_LZMA = 0x80;
constexpr uint16_t KRX_VIDEO_CLASS_LJ92 = 0x100;

struct krx_block_header {
    uint32_t block_type;
    uint32_t block_size;
    uint64_t timestamp;
};

struct krxi_block {
    krx_block_header head;
    uint64_t clip_guid;
    uint16_t file_number;
    uint16_t video_class;
    uint16_t audio_class;
    uint32_t video_frame_count;
    uint32_t audio_frame_count;
    uint32_t fps_numerator;
    uint32_t fps_denominator;
};

struct vidf_block {
    krx_block_header head;
    uint32_t frame_number;
    uint16_t pan_x;
    uint16_t pan_y;
    uint32_t payload_gap;
};

struct audf_block {
    krx_block_header head;
    uint32_t payload_gap;
};

struct raw_format {
    int32_t raw_height;
    int32_t raw_width;
    int32_t pitch;
    int32_t frame_size;
    int32_t bits_per_pixel;
    int32_t black_level;
    int32_t white_level;
    int32_t crop_x;
    int32_t crop_y;
    int32_t active_top;
    int32_t active_left;
    int32_t active_bottom;
    int32_t active_right;
    int32_t exposure_bias_num;
    int32_t exposure_bias_den;
};

struct rawi_block {
    krx_block_header head;
    uint16_t width;
    uint16_t height;
    raw_format raw_info;
};

struct rtci_block {
    krx_block_header head;
    uint16_t tm_sec;
    uint16_t tm_min;
    uint16_t tm_hour;
    uint16_t tm_mday;
    uint16_t tm_mon;
    uint16_t tm_year;
    uint16_t tm_wday;
    uint16_t tm_yday;
    uint16_t tm_isdst;
};

struct idnt_block {
    krx_block_header head;
    char camera_name[33];    // 32 bytes in the file; always NUL-terminated here
    uint32_t camera_model;
    char camera_serial[33];
};

struct expo_block {
    krx_block_header head;
    uint32_t iso;
    uint64_t shutter_us;
};

struct lens_block {
    krx_block_header head;
    uint16_t focal_length;
    uint16_t focus_distance;
    uint16_t aperture;
    char lens_name[33];
};

struct wbal_block {
    krx_block_header head;
    uint32_t wb_mode;
    uint32_t kelvin;
    uint32_t gain_r;
    uint32_t gain_g;
    uint32_t gain_b;
};

struct wavi_block {
    krx_block_header head;
    uint16_t channels;
    uint32_t sample_rate;
    uint32_t bytes_per_second;
    uint16_t bits_per_sample;
};

struct debg_block {
    krx_block_header head;
    uint32_t text_length;
};

struct xref_entry {
    uint16_t file_number;
    uint8_t entry_type;  // 1 video frame, 2 audio frame, 0 other
    uint64_t block_offset;
};

// Decoders: each reads a byte copy of exactly the block's fixed size (bytes past
// a shorter block are whatever the copy held, zeros in a fresh copy).
krx_block_header krx_decode_head(const uint8_t* b16);
krxi_block krx_decode_krxi(const uint8_t* b52);
vidf_block krx_decode_vidf(const uint8_t* b32);
audf_block krx_decode_audf(const uint8_t* b24);
rawi_block krx_decode_rawi(const uint8_t* b180);
rtci_block krx_decode_rtci(const uint8_t* b44);
idnt_block krx_decode_idnt(const uint8_t* b84);
expo_block krx_decode_expo(const uint8_t* b40);
lens_block krx_decode_lens(const uint8_t* b96);
wbal_block krx_decode_wbal(const uint8_t* b44);
wavi_block krx_decode_wavi(const uint8_t* b32);
debg_block krx_decode_debg(const uint8_t* b24);
xref_entry krx_decode_xref_entry(const uint8_t* b12);

// ---- opening and positioned reads of container files ------------------------

// fopen(path, "rb") for container, chunk and index files that refuses pipes,
// devices and sockets (errno ENXIO): opening or reading one could block the
// caller for ever or never reach an end.
FILE* krx_open(const char* path);
