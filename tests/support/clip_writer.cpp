/*
 * Builds clip files in memory and writes them to disk for tests to read back. The encode functions
 * turn a block struct into bytes, starting from a zeroed image and ending with a resize to
 * whatever size the head asks for; the payload functions pack, compress or reorder samples.
 * clip_writer keeps one growing buffer per file number: its add calls append to the file last
 * chosen with file() and return the block's offset, and the buffers reach the disk only in
 * write(). make_simple_clip drives these steps in order and returns a record of what it wrote.
 */
#include "support/clip_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <lzma/LzmaEnc.h>
}

#include "support/lj92_encoder.h"

namespace corvex::test {

namespace {

// Fixed image of `natural` bytes with the head filled in; resized to the head's
// block_size when one is given.
bytes start_block(uint32_t own_type, size_t natural, const krx_block_header& h) {
    bytes b(natural, 0);
    // A zero type or size in the head means "use the default", so a literal 0 can only be written
    // through encode_head.
    put_le32(b.data(), h.block_type ? h.block_type : own_type);
    put_le32(b.data() + 4, h.block_size ? h.block_size : uint32_t(natural));
    put_le64(b.data() + 8, h.timestamp);
    return b;
}

// Runs after the fields are stored, so a block_size smaller than the natural size cuts a finished
// block instead of sending the field writes out of bounds. A larger one pads with zeros.
bytes finish_block(bytes b, const krx_block_header& h) {
    if (h.block_size) b.resize(h.block_size, 0);
    return b;
}

// Copies no terminator. A short text is followed by the zeros already in the block; one that fills
// the field has none after it.
void put_text(bytes& b, size_t off, const char* text, size_t field) {
    size_t n = strnlen(text, field);
    std::memcpy(b.data() + off, text, n);
}

}  // namespace

// Stores the type and size as given, without defaults or checks, so a test can declare any size it
// likes.
bytes encode_head(uint32_t type, uint32_t block_size, uint64_t timestamp) {
    bytes b(KRX_HEAD_SIZE);
    put_le32(b.data(), type);
    put_le32(b.data() + 4, block_size);
    put_le64(b.data() + 8, timestamp);
    return b;
}

bytes encode_krxi(const krxi_block& k) {
    bytes b = start_block(KRX_KRXI, KRXI_SIZE, k.head);
    put_le64(&b[16], k.clip_guid);
    put_le16(&b[24], k.file_number);
    put_le16(&b[32], k.video_class);
    put_le16(&b[34], k.audio_class);
    put_le32(&b[36], k.video_frame_count);
    put_le32(&b[40], k.audio_frame_count);
    put_le32(&b[44], k.fps_numerator);
    put_le32(&b[48], k.fps_denominator);
    return finish_block(std::move(b), k.head);
}

bytes encode_rawi(const rawi_block& r) {
    bytes b = start_block(KRX_RAWI, RAWI_SIZE, r.head);
    put_le16(&b[16], r.width);
    put_le16(&b[18], r.height);
    const raw_format& f = r.raw_info;
    // Signed fields are stored as their two's complement bits: -1 becomes four 0xff bytes. Offsets
    // that are skipped, such as 20 to 27 and 64 to 71, stay zero.
    auto i32 = [&](size_t off, int32_t v) { put_le32(&b[off], uint32_t(v)); };
    i32(28, f.raw_height);
    i32(32, f.raw_width);
    i32(36, f.pitch);
    i32(40, f.frame_size);
    i32(44, f.bits_per_pixel);
    i32(48, f.black_level);
    i32(52, f.white_level);
    i32(56, f.crop_x);
    i32(60, f.crop_y);
    i32(72, f.active_top);
    i32(76, f.active_left);
    i32(80, f.active_bottom);
    i32(84, f.active_right);
    i32(88, f.exposure_bias_num);
    i32(92, f.exposure_bias_den);
    return finish_block(std::move(b), r.head);
}

bytes encode_rtci(const rtci_block& t) {
    bytes b = start_block(KRX_RTCI, RTCI_SIZE, t.head);
    const uint16_t v[] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon,
                          t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst};
    // The nine fields lie back to back, from tm_sec at 16 to tm_isdst at 32.
    for (size_t i = 0; i < 9; i++) put_le16(&b[16 + 2 * i], v[i]);
    return finish_block(std::move(b), t.head);
}

bytes encode_idnt(const idnt_block& d) {
    bytes b = start_block(KRX_IDNT, IDNT_SIZE, d.head);
    put_text(b, 16, d.camera_name, 32);
    put_le32(&b[48], d.camera_model);
    put_text(b, 52, d.camera_serial, 32);
    return finish_block(std::move(b), d.head);
}

bytes encode_expo(const expo_block& e) {
    bytes b = start_block(KRX_EXPO, EXPO_SIZE, e.head);
    put_le32(&b[20], e.iso);
    put_le64(&b[32], e.shutter_us);
    return finish_block(std::move(b), e.head);
}

bytes encode_lens(const lens_block& l) {
    bytes b = start_block(KRX_LENS, LENS_SIZE, l.head);
    put_le16(&b[16], l.focal_length);
    put_le16(&b[18], l.focus_distance);
    put_le16(&b[20], l.aperture);
    put_text(b, 32, l.lens_name, 32);
    return finish_block(std::move(b), l.head);
}

bytes encode_wbal(const wbal_block& w) {
    bytes b = start_block(KRX_WBAL, WBAL_SIZE, w.head);
    const uint32_t v[] = {w.wb_mode, w.kelvin, w.gain_r, w.gain_g, w.gain_b};
    for (size_t i = 0; i < 5; i++) put_le32(&b[16 + 4 * i], v[i]);
    return finish_block(std::move(b), w.head);
}

bytes encode_wavi(const wavi_block& w) {
    bytes b = start_block(KRX_WAVI, WAVI_SIZE, w.head);
    put_le16(&b[18], w.channels);
    put_le32(&b[20], w.sample_rate);
    put_le32(&b[24], w.bytes_per_second);
    put_le16(&b[30], w.bits_per_sample);
    return finish_block(std::move(b), w.head);
}

bytes encode_vidf(const vidf_block& v, const bytes& payload, uint8_t gap_fill) {
    // Widened to size_t before adding, so a large gap does not wrap in 32 bits.
    size_t natural = VIDF_HEAD_SIZE + size_t(v.payload_gap) + payload.size();
    bytes b = start_block(KRX_VIDF, VIDF_HEAD_SIZE, v.head);
    // start_block only knew the fixed head, so the default size is replaced by one that covers gap
    // and payload too.
    put_le32(&b[4], v.head.block_size ? v.head.block_size : uint32_t(natural));
    put_le32(&b[16], v.frame_number);
    put_le16(&b[24], v.pan_x);
    put_le16(&b[26], v.pan_y);
    put_le32(&b[28], v.payload_gap);
    // The vector holds exactly the head here, so growing it adds payload_gap bytes of gap_fill and
    // the payload starts right behind them.
    b.resize(VIDF_HEAD_SIZE + v.payload_gap, gap_fill);
    b.insert(b.end(), payload.begin(), payload.end());
    return finish_block(std::move(b), v.head);
}

// Same layout as a VIDF block, but with the gap length at offset 20.
bytes encode_audf(const audf_block& a, const bytes& payload, uint8_t gap_fill) {
    size_t natural = AUDF_HEAD_SIZE + size_t(a.payload_gap) + payload.size();
    bytes b = start_block(KRX_AUDF, AUDF_HEAD_SIZE, a.head);
    put_le32(&b[4], a.head.block_size ? a.head.block_size : uint32_t(natural));
    put_le32(&b[20], a.payload_gap);
    b.resize(AUDF_HEAD_SIZE + a.payload_gap, gap_fill);
    b.insert(b.end(), payload.begin(), payload.end());
    return finish_block(std::move(b), a.head);
}

bytes encode_debg(const debg_block& d, const std::string& text) {
    bytes b = start_block(KRX_DEBG, DEBG_HEAD_SIZE, d.head);
    put_le32(&b[4], d.head.block_size ? d.head.block_size : uint32_t(DEBG_HEAD_SIZE + text.size()));
    // The length field comes from the struct and the block size from the real text, so a test can
    // make the two disagree.
    put_le32(&b[20], d.text_length);
    b.insert(b.end(), text.begin(), text.end());
    return finish_block(std::move(b), d.head);
}

bytes encode_xref(const std::vector<xref_entry>& entries) {
    bytes b(XREF_HEAD_SIZE + XREF_ENTRY_SIZE * entries.size(), 0);
    put_le32(&b[0], KRX_XREF);
    put_le32(&b[4], uint32_t(b.size()));
    // The entry count and the block size both follow from the vector, so they agree with each
    // other.
    put_le32(&b[20], uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t* e = &b[XREF_HEAD_SIZE + XREF_ENTRY_SIZE * i];
        put_le16(e, entries[i].file_number);
        // Byte 2 of the entry is left at 0; the type sits in byte 3.
        e[3] = entries[i].entry_type;
        put_le64(e + 4, entries[i].block_offset);
    }
    return b;
}

// ---- payloads ----------------------------------------------------------------

bytes pack_bits(const std::vector<uint16_t>& samples, int bpp) {
    if (bpp < 1 || bpp > 16) throw std::invalid_argument("pack_bits: bpp outside 1..16");
    uint64_t bits = uint64_t(samples.size()) * uint64_t(bpp);
    // Rounded up to whole 16-bit words: three 14-bit samples are 42 bits and take 3 words, with
    // the last 6 bits left 0.
    std::vector<uint16_t> words((bits + 15) / 16, 0);
    uint64_t p = 0;
    for (uint16_t s : samples) {
        for (int k = bpp - 1; k >= 0; k--, p++) {
            // Samples run from the top bit of each word downwards and may straddle two words. A
            // first 14-bit sample of 0x3fff followed by 0 gives the word 0xfffc, stored as the
            // bytes fc ff. Bits of a sample above bpp are ignored.
            if ((s >> k) & 1) words[p / 16] |= uint16_t(1u << (15 - p % 16));
        }
    }
    bytes out(words.size() * 2);
    for (size_t i = 0; i < words.size(); i++) put_le16(&out[2 * i], words[i]);
    return out;
}

namespace {
// malloc(0) may return a non-null pointer; this gives null for a zero size on every platform.
void* enc_alloc(void*, size_t n) { return n ? std::malloc(n) : nullptr; }
void enc_free(void*, void* p) { std::free(p); }
ISzAlloc g_enc_alloc = {enc_alloc, enc_free};
}  // namespace

bytes lzma_payload(const bytes& unpacked, bool end_mark) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 5;
    props.dictSize = 1 << 20;
    // Incompressible data can come out longer than it went in, hence the spare room: 100 bytes get
    // 1174.
    SizeT dest_len = unpacked.size() + unpacked.size() / 2 + 1024;
    bytes out(9 + dest_len);
    SizeT props_size = 5;
    // The output is laid out as a 4-byte unpacked size, 5 bytes of coder properties, then the
    // stream from byte 9. dest_len goes in as the capacity and comes back as the length used,
    // which the resize below relies on.
    SRes res = LzmaEncode(out.data() + 9, &dest_len, unpacked.data(), unpacked.size(), &props, out.data() + 4,
                          &props_size, end_mark ? 1 : 0, nullptr, &g_enc_alloc, &g_enc_alloc);
    if (res != SZ_OK || props_size != 5) throw std::runtime_error("lzma_payload: LzmaEncode failed");
    put_le32(out.data(), uint32_t(unpacked.size()));
    out.resize(9 + dest_len);
    return out;
}

// expected_size is stored unchecked, so a test can pair a stream with a size that does not fit it.
bytes lj92_payload_from_stream(uint32_t expected_size, const bytes& stream) {
    bytes out(4);
    put_le32(out.data(), expected_size);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Maps a position in split order to its source index, evens first and then odds: for n = 6 it
// gives 0 2 4 1 3 5. For odd n above 1 it is no permutation: n = 5 gives 0 2 4 2 4, so 1 and 3 are
// not reached.
static int split_index(int i, int n) { return (2 * i) % n + (2 * i) / n; }

// Applies the split to rows and columns alike, which gathers the four positions of each 2x2 cell
// into four quadrants when both sizes are even.
std::vector<uint16_t> to_split_order(const std::vector<uint16_t>& frame, int w, int h) {
    std::vector<uint16_t> d(size_t(w) * size_t(h));
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) d[size_t(r) * w + c] = frame[size_t(split_index(r, h)) * w + split_index(c, w)];
    return d;
}

std::vector<uint16_t> from_split_order(const std::vector<uint16_t>& decoded, int w, int h) {
    // With an odd width or height some pixels have no source in the split data; they keep this 0.
    std::vector<uint16_t> f(size_t(w) * size_t(h), 0);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) f[size_t(split_index(r, h)) * w + split_index(c, w)] = decoded[size_t(r) * w + c];
    return f;
}

bytes lj92_payload(const std::vector<uint16_t>& frame, int w, int h, int precision, int predictor) {
    std::vector<uint16_t> split = to_split_order(frame, w, h);
    bytes stream = lj92_encode(split.data(), w, h, precision, predictor);
    // The declared size counts two bytes per sample whatever the precision: a 4x2 frame gives 16.
    return lj92_payload_from_stream(uint32_t(w) * uint32_t(h) * 2, stream);
}

bytes frame_payload(payload_layout layout, const std::vector<uint16_t>& frame, int w, int h, int bpp,
                    int predictor) {
    // bpp serves as the packing width for the first two layouts and as the sample precision for
    // lj92.
    switch (layout) {
    case payload_layout::packed: return pack_bits(frame, bpp);
    case payload_layout::lzma: return lzma_payload(pack_bits(frame, bpp));
    case payload_layout::lj92: return lj92_payload(frame, w, h, bpp, predictor);
    }
    return {};
}

// ---- clip files ----------------------------------------------------------------

std::string chunk_path(const std::string& main_path, int k) {
    if (main_path.size() < 2 || k < 1 || k > 99) throw std::invalid_argument("chunk_path");
    char digits[3];
    // Chunk numbers start at 1 but suffixes at 00, so chunk 1 of "a.KRX" is "a.K00". The cap of 99
    // keeps the suffix to two digits, which is all the buffer holds beside its terminator.
    std::snprintf(digits, sizeof digits, "%02d", k - 1);
    return main_path.substr(0, main_path.size() - 2) + digits;
}

void write_index_file(const std::string& main_path, const std::vector<xref_entry>& entries) {
    if (main_path.size() < 3) throw std::invalid_argument("write_index_file");
    // The index is a default KRXI block followed by the XREF block, saved beside the clip with its
    // last three characters replaced by IDX.
    bytes idx = encode_krxi(krxi_block{});
    const bytes xref = encode_xref(entries);
    idx.insert(idx.end(), xref.begin(), xref.end());
    write_file(main_path.substr(0, main_path.size() - 3) + "IDX", idx);
}

// Touching entry 0 creates it, so write() produces the main file even if no block is ever added.
clip_writer::clip_writer(std::string main_path) : main_(std::move(main_path)) { files_[0]; }

clip_writer& clip_writer::file(int k) {
    if (k < 0 || k > 99) throw std::invalid_argument("clip_writer::file");
    cur_ = k;
    // Creates the entry if it is new, so a file that was merely selected is written too, with no
    // bytes in it. The choice holds until the next call.
    files_[k];
    return *this;
}

uint64_t clip_writer::offset() const {
    // Uses find because operator[] would insert an entry, which a const method cannot do.
    auto it = files_.find(cur_);
    return it == files_.end() ? 0 : it->second.size();
}

uint64_t clip_writer::add(const bytes& block) {
    bytes& f = files_[cur_];
    // Taken before the insert: it is where this block starts, the value an XREF entry needs.
    uint64_t off = f.size();
    f.insert(f.end(), block.begin(), block.end());
    return off;
}

// The body is appended as it is, neither cut nor padded to block_size, which allows blocks whose
// declared size is a lie.
uint64_t clip_writer::add_raw_block(uint32_t type, uint32_t block_size, uint64_t timestamp, const bytes& body) {
    bytes b = encode_head(type, block_size, timestamp);
    b.insert(b.end(), body.begin(), body.end());
    return add(b);
}

uint64_t clip_writer::add_null(uint32_t block_size) {
    bytes b = encode_head(KRX_NULL, block_size, 0);
    // A size no larger than the head is still declared as given, but the whole head is written.
    if (block_size > KRX_HEAD_SIZE) b.resize(block_size, 0);
    return add(b);
}

uint64_t clip_writer::add_vidf_packed(uint64_t timestamp, const std::vector<uint16_t>& samples, int bpp,
                                      uint32_t frame_number, uint32_t payload_gap) {
    vidf_block v{};
    v.head.timestamp = timestamp;
    v.frame_number = frame_number;
    v.payload_gap = payload_gap;
    return add_vidf(v, pack_bits(samples, bpp));
}

uint64_t clip_writer::add_audf(uint64_t timestamp, const bytes& pcm, uint32_t payload_gap) {
    audf_block a{};
    a.head.timestamp = timestamp;
    a.payload_gap = payload_gap;
    return add(encode_audf(a, pcm));
}

uint64_t clip_writer::add_debg(uint64_t timestamp, const std::string& text) {
    debg_block d{};
    d.head.timestamp = timestamp;
    d.text_length = uint32_t(text.size());
    return add(encode_debg(d, text));
}

void clip_writer::write() const {
    // Existing files are replaced. write_file throws on failure, so files written earlier in the
    // loop stay on disk.
    for (const auto& [k, data] : files_) write_file(path_of(k), data);
}

// ---- typical clip ---------------------------------------------------------------

std::vector<uint16_t> test_frame(int w, int h, int bpp, uint32_t seed) {
    std::vector<uint16_t> f(size_t(w) * size_t(h));
    // The sequence depends only on the arguments, so a test can rebuild the same frame from the
    // same seed.
    uint32_t mask = (1u << bpp) - 1, x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < f.size(); i++) {
        x = x * 1664525u + 1013904223u;
        // a gradient with noise: compresses, but every bit position varies
        uint32_t v = uint32_t(i * 37) + (x >> 20);
        f[i] = uint16_t(v & mask);
    }
    return f;
}

std::vector<uint16_t> planted_frame(int w, int h, int bpp, int black, const planted_faults& faults, uint32_t seed) {
    std::vector<int> column(size_t(w), 0), row(size_t(h), 0);
    // at() throws for a column outside the frame, negative ones included, since they become huge
    // as size_t.
    for (const auto& [c, offset] : faults.column_offsets) column.at(size_t(c)) += offset;
    for (const auto& [r, offset] : faults.row_offsets) row.at(size_t(r)) += offset;
    std::vector<uint16_t> f(size_t(w) * size_t(h));
    uint32_t x = seed * 2654435761u + 777u;
    const int top = (1 << bpp) - 1;
    for (int y = 0; y < h; y++)
        for (int c = 0; c < w; c++) {
            x = x * 1664525u + 1013904223u;
            // The shift leaves 0 to 65535, so the remainder is not negative: with noise 2 it is 0
            // to 4, minus 2 gives -2 to 2. The generator steps even without noise.
            const int noise = faults.noise ? int(x >> 16) % (2 * faults.noise + 1) - faults.noise : 0;
            // The gain repeats every 8 columns and scales the planted offsets too, but not the
            // black level, which is added afterwards.
            const double above = (faults.level + noise + column[size_t(c)] + row[size_t(y)]) * faults.gains[c % 8];
            // Clamping keeps the result within bpp bits, so offsets planted close to 0 or to the
            // top value can come out smaller than asked.
            f[size_t(y) * w + c] = uint16_t(std::clamp(int(std::lround(black + above)), 0, top));
        }
    return f;
}

simple_clip make_simple_clip(const std::string& dir, const std::string& name, const simple_clip_options& o) {
    simple_clip c;
    c.path = dir + "/" + name;
    c.file_count = 1 + o.chunk_files;
    clip_writer w(c.path);

    c.krxi.clip_guid = o.clip_guid;
    c.krxi.video_class = o.layout == payload_layout::lzma ? KRX_VIDEO_CLASS_LZMA
                         : o.layout == payload_layout::lj92 ? KRX_VIDEO_CLASS_LJ92 : 0;
    c.krxi.audio_class = o.audio ? 1 : 0;
    c.krxi.video_frame_count = uint32_t(o.frames);
    c.krxi.audio_frame_count = o.audio ? uint32_t(o.frames) : 0;
    // 25000/1000 is 25 frames a second, or 40000 microseconds a frame, the step used for the
    // timestamps below.
    c.krxi.fps_numerator = 25000;
    c.krxi.fps_denominator = 1000;

    c.rawi.width = o.width;
    c.rawi.height = o.height;
    raw_format& f = c.rawi.raw_info;
    // The extra 72 columns and 28 rows return as active_left and active_top, so the active area is
    // exactly width by height.
    f.raw_width = o.width + 72;
    f.raw_height = o.height + 28;
    f.pitch = f.raw_width * o.bpp / 8;
    // Covers the visible frame rather than the raw one: 1920x1080 at 14 bits gives 3628800.
    // Unsigned arithmetic avoids signed overflow in the product.
    f.frame_size = int32_t(uint32_t(o.width) * o.height * o.bpp / 8);
    f.bits_per_pixel = o.bpp;
    // For 14 bits this is 2047, for 12 bits 511, and below 12 bits it is 0.
    f.black_level = o.bpp >= 12 ? (1 << (o.bpp - 3)) - 1 : 0;
    f.white_level = (1 << o.bpp) - 1;
    f.active_top = 28;
    f.active_left = 72;
    f.active_bottom = f.raw_height;
    f.active_right = f.raw_width;
    f.exposure_bias_num = 0;
    f.exposure_bias_den = 1;
    // Runs after the defaults and before the block is encoded, so edits reach both the file and
    // the returned record. The frames below still follow the options, not the edited values.
    if (o.edit_rawi) o.edit_rawi(c.rawi);

    c.rtci.head.timestamp = 1000;
    c.rtci.tm_sec = 30; c.rtci.tm_min = 15; c.rtci.tm_hour = 12;
    // Counted as in struct tm: months and days of the year from 0, years from 1900.
    c.rtci.tm_mday = 24; c.rtci.tm_mon = 11; c.rtci.tm_year = 126;
    c.rtci.tm_wday = 4; c.rtci.tm_yday = 357;

    std::strcpy(c.idnt.camera_name, "Canon EOS 5D Mark III");
    c.idnt.camera_model = 0x80000285;
    std::strcpy(c.idnt.camera_serial, "1234567890");

    c.expo.iso = 800;
    c.expo.shutter_us = 20000;

    c.lens.focal_length = 50;
    c.lens.focus_distance = 3000;
    c.lens.aperture = 280;
    std::strcpy(c.lens.lens_name, "EF50mm f/1.8 STM");

    c.wbal.wb_mode = 9;
    c.wbal.kelvin = 5500;
    c.wbal.gain_r = 2048; c.wbal.gain_g = 1024; c.wbal.gain_b = 1800;

    c.wavi.channels = 2;
    c.wavi.sample_rate = 48000;
    // 48000 samples times 2 channels times 2 bytes.
    c.wavi.bytes_per_second = 192000;
    c.wavi.bits_per_sample = 16;

    c.file_block_offsets.resize(size_t(c.file_count));
    // Only records the offset; k must be the file the writer has selected, or the offset lands in
    // the wrong list.
    auto rec = [&](int k, uint64_t off) { c.file_block_offsets[size_t(k)].push_back(off); };

    rec(0, w.add_krxi(c.krxi));
    rec(0, w.add_rawi(c.rawi));
    rec(0, w.add_rtci(c.rtci));
    rec(0, w.add_idnt(c.idnt));
    rec(0, w.add_expo(c.expo));
    rec(0, w.add_lens(c.lens));
    rec(0, w.add_wbal(c.wbal));
    if (o.audio) rec(0, w.add_wavi(c.wavi));
    rec(0, w.add_null(64));

    // A chunk file starts with the clip's KRXI under its own file number.
    auto start_chunk = [&](int k) {
        w.file(k);
        // A copy, so the returned record keeps the main file's KRXI. The frame counts in it remain
        // those of the whole clip.
        krxi_block ck = c.krxi;
        ck.file_number = uint16_t(k);
        rec(k, w.add_krxi(ck));
    };
    uint32_t audio_seed = o.seed * 7919u;
    for (int i = 0; i < o.frames; i++) {
        // frames split evenly over the files, in order
        int k = int(int64_t(i) * c.file_count / std::max(o.frames, 1));
        // Five frames over two files give k = 0 0 0 1 1. k does not decrease, so a chunk gets its
        // header once, just before its first frame. With more files than frames some numbers are
        // skipped, and the loop further down fills them in.
        if (k != w.current_file()) start_chunk(k);
        uint64_t ts = 100000 + uint64_t(i) * 40000;
        std::vector<uint16_t> frame =
            o.frame_source ? o.frame_source(i) : test_frame(o.width, o.height, o.bpp, o.seed + uint32_t(i));
        vidf_block v{};
        v.head.timestamp = ts;
        v.frame_number = uint32_t(i);
        v.payload_gap = o.payload_gap;
        rec(k, w.add_vidf(v, frame_payload(o.layout, frame, o.width, o.height, o.bpp, o.lj92_predictor)));
        // Record what a reader gets back after undoing the split. For even sizes that is the
        // original frame; for odd ones the unreachable pixels are 0.
        if (o.layout == payload_layout::lj92)
            frame = from_split_order(to_split_order(frame, o.width, o.height), o.width, o.height);
        c.frames.push_back(std::move(frame));
        c.frame_timestamps.push_back(ts);
        if (o.audio) {
            bytes pcm(o.audio_bytes_per_block);
            // The seed runs on from block to block, so the audio does not simply repeat and
            // swapped blocks can show up in a comparison.
            for (auto& b : pcm) b = uint8_t((audio_seed = audio_seed * 1103515245u + 12345u) >> 16);
            // One tick after the frame, which places the audio right behind its picture when
            // blocks are sorted by time.
            rec(k, w.add_audf(ts + 1, pcm, o.payload_gap));
            c.audio.insert(c.audio.end(), pcm.begin(), pcm.end());
        }
    }
    // chunk files that got no frame still exist as a header
    for (int k = 1; k < c.file_count; k++)
        if (c.file_block_offsets[size_t(k)].empty()) start_chunk(k);
    if (!o.debug_text.empty()) {
        // The loops above may have left a chunk file selected.
        w.file(0);
        // One frame step past the last frame: 500000 for ten frames.
        rec(0, w.add_debg(100000 + uint64_t(o.frames) * 40000, o.debug_text));
        c.debug_text = o.debug_text;
    }
    w.write();
    return c;
}

simple_clip make_simple_clip(const std::string& dir, const std::string& name, int frames, uint16_t w,
                             uint16_t h, int bpp, payload_layout layout, int chunk_files) {
    simple_clip_options o;
    o.frames = frames;
    o.width = w;
    o.height = h;
    o.bpp = bpp;
    o.layout = layout;
    o.chunk_files = chunk_files;
    return make_simple_clip(dir, name, o);
}

// ---- files ----------------------------------------------------------------------

bytes read_file(const std::string& path) {
    bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty; file_exists tells it apart from one with no
    // bytes.
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

void write_file(const std::string& path, const bytes& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("write_file: cannot create " + path);
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the expression so that it runs even after a failed write. It also
    // flushes the buffer, so a full disk may only show here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("write_file: cannot write " + path);
}

bool file_exists(const std::string& path) {
    struct stat st;
    // True for directories as well, and false when the path cannot be examined for any reason.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace corvex::test
