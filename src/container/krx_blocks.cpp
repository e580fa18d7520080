/*
 * Decodes raw copies of KRX blocks into plain structs and opens container files for reading. Each
 * block decoder bounds a byte_reader by the block's fixed size, takes the common head from the
 * same copy, then moves to the block's own fields and reads them in file order. No decoder checks
 * block_type or block_size, so the caller must choose the right one and supply a copy of the full
 * fixed size.
 */
#include "container/krx_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "container/byte_reader.h"

using corvex::byte_reader;

// `out` needs field + 1 bytes, as the terminator lands just past the field: 32-byte text goes into
// a char[33].
static void read_text(byte_reader& r, char* out, size_t field) {
    r.bytes(out, field);
    out[field] = '\0';  // a field without a NUL is taken at its full size
}

krx_block_header krx_decode_head(const uint8_t* b) {
    byte_reader r(b, KRX_HEAD_SIZE);
    krx_block_header h{};
    h.block_type = r.u32();
    h.block_size = r.u32();
    h.timestamp = r.u64();
    return h;
}

krxi_block krx_decode_krxi(const uint8_t* b) {
    byte_reader r(b, KRXI_SIZE);
    krxi_block k{};
    k.head = krx_decode_head(b);
    // krx_decode_head used a reader of its own, so this one still stands at 0 and must be moved
    // past the head.
    r.seek(16);
    k.clip_guid = r.u64();
    k.file_number = r.u16();
    // file_number ends at byte 26, so this puts video_class at 32; the last field then ends at 52,
    // which is KRXI_SIZE.
    r.skip(6);
    k.video_class = r.u16();
    k.audio_class = r.u16();
    k.video_frame_count = r.u32();
    k.audio_frame_count = r.u32();
    k.fps_numerator = r.u32();
    k.fps_denominator = r.u32();
    return k;
}

vidf_block krx_decode_vidf(const uint8_t* b) {
    byte_reader r(b, VIDF_HEAD_SIZE);
    vidf_block v{};
    v.head = krx_decode_head(b);
    r.seek(16);
    v.frame_number = r.u32();
    r.skip(4);
    v.pan_x = r.u16();
    v.pan_y = r.u16();
    v.payload_gap = r.u32();
    return v;
}

audf_block krx_decode_audf(const uint8_t* b) {
    byte_reader r(b, AUDF_HEAD_SIZE);
    audf_block a{};
    a.head = krx_decode_head(b);
    r.seek(20);
    a.payload_gap = r.u32();
    return a;
}

rawi_block krx_decode_rawi(const uint8_t* b) {
    byte_reader r(b, RAWI_SIZE);
    rawi_block w{};
    w.head = krx_decode_head(b);
    r.seek(16);
    w.width = r.u16();
    w.height = r.u16();
    // height ends at byte 20; the eight bytes up to 28 are passed over.
    r.seek(28);
    raw_format& f = w.raw_info;
    // Height comes before width here, the reverse of the block's own pair above.
    f.raw_height = r.i32();
    f.raw_width = r.i32();
    f.pitch = r.i32();
    f.frame_size = r.i32();
    f.bits_per_pixel = r.i32();
    f.black_level = r.i32();
    f.white_level = r.i32();
    f.crop_x = r.i32();
    f.crop_y = r.i32();
    r.skip(8);
    f.active_top = r.i32();
    f.active_left = r.i32();
    f.active_bottom = r.i32();
    f.active_right = r.i32();
    f.exposure_bias_num = r.i32();
    f.exposure_bias_den = r.i32();
    return w;
}

rtci_block krx_decode_rtci(const uint8_t* b) {
    byte_reader r(b, RTCI_SIZE);
    rtci_block t{};
    t.head = krx_decode_head(b);
    r.seek(16);
    t.tm_sec = r.u16();
    t.tm_min = r.u16();
    t.tm_hour = r.u16();
    t.tm_mday = r.u16();
    t.tm_mon = r.u16();
    t.tm_year = r.u16();
    t.tm_wday = r.u16();
    t.tm_yday = r.u16();
    t.tm_isdst = r.u16();
    return t;
}

idnt_block krx_decode_idnt(const uint8_t* b) {
    byte_reader r(b, IDNT_SIZE);
    idnt_block d{};
    d.head = krx_decode_head(b);
    r.seek(16);
    read_text(r, d.camera_name, 32);
    d.camera_model = r.u32();
    read_text(r, d.camera_serial, 32);
    return d;
}

expo_block krx_decode_expo(const uint8_t* b) {
    byte_reader r(b, EXPO_SIZE);
    expo_block e{};
    e.head = krx_decode_head(b);
    r.seek(20);
    e.iso = r.u32();
    r.seek(32);
    e.shutter_us = r.u64();
    return e;
}

lens_block krx_decode_lens(const uint8_t* b) {
    byte_reader r(b, LENS_SIZE);
    lens_block l{};
    l.head = krx_decode_head(b);
    r.seek(16);
    l.focal_length = r.u16();
    l.focus_distance = r.u16();
    l.aperture = r.u16();
    r.seek(32);
    read_text(r, l.lens_name, 32);
    return l;
}

wbal_block krx_decode_wbal(const uint8_t* b) {
    byte_reader r(b, WBAL_SIZE);
    wbal_block w{};
    w.head = krx_decode_head(b);
    r.seek(16);
    w.wb_mode = r.u32();
    w.kelvin = r.u32();
    w.gain_r = r.u32();
    w.gain_g = r.u32();
    w.gain_b = r.u32();
    return w;
}

wavi_block krx_decode_wavi(const uint8_t* b) {
    byte_reader r(b, WAVI_SIZE);
    wavi_block w{};
    w.head = krx_decode_head(b);
    r.seek(18);
    w.channels = r.u16();
    w.sample_rate = r.u32();
    w.bytes_per_second = r.u32();
    r.skip(2);
    w.bits_per_sample = r.u16();
    return w;
}

debg_block krx_decode_debg(const uint8_t* b) {
    byte_reader r(b, DEBG_HEAD_SIZE);
    debg_block d{};
    d.head = krx_decode_head(b);
    r.seek(20);
    d.text_length = r.u32();
    return d;
}

xref_entry krx_decode_xref_entry(const uint8_t* b) {
    byte_reader r(b, XREF_ENTRY_SIZE);
    xref_entry e{};
    e.file_number = r.u16();
    // Entries have no block head: the type sits at byte 3 and the offset fills bytes 4 to 11.
    r.skip(1);
    e.entry_type = r.u8();
    e.block_offset = r.u64();
    return e;
}

// The caller owns the returned stream; on null, errno holds the reason.
FILE* krx_open(const char* path) {
    // Without O_NONBLOCK the open of a pipe itself waits for a writer.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // Checking the open descriptor, not the path, means the file tested is the one that will be
    // read. Directories pass too.
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : ENXIO;
    FILE* f = err ? nullptr : fdopen(fd, "rb");
    if (!f) {
        // A zero err here means fdopen itself failed; its errno is saved because close may
        // overwrite it. The descriptor is still ours to close, since no stream took it over.
        if (!err) err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}
