/*
 * Checks that the block decoders turn raw bytes into the right struct fields, and that the open
 * function accepts or refuses each kind of path with the right errno. The decoder tests build a
 * block image in memory, pass it to a decoder and compare the returned struct, so no clip file is
 * needed. Hand-written bytes cover number encoding and text without a terminator, while a
 * patterned image pins the offset and width of the fields in one table. The open test works on
 * real file system entries in a temporary directory.
 */
#include "container/krx_blocks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/clip_writer.h"

// Bytes 2 and 3 read together as a little-endian number would give 0x0100 = 256, so the expected
// type 1 can come only from byte 3 alone. The block offset starts at byte 4, where 0x34 is 52.
TEST(KrxBlocks, XrefEntryDecodesPackedLittleEndian) {
    const uint8_t bytes[12] = {0x02, 0x00, 0x00, 0x01, 0x34, 0, 0, 0, 0, 0, 0, 0};
    xref_entry e = krx_decode_xref_entry(bytes);
    EXPECT_EQ(e.file_number, 2);
    EXPECT_EQ(e.entry_type, 1);
    EXPECT_EQ(e.block_offset, 52u);
}

TEST(KrxBlocks, TextFieldWithoutNulIsTakenAtFullSize) {
    uint8_t b[IDNT_SIZE] = {};
    // Fills bytes 16 to 47 completely. The byte after them is 0x85, not zero, so a copy that ran
    // on to the next NUL would make the name longer than 32 characters. The same bytes 0x85, 0x02
    // must still decode as 0x285.
    for (int i = 0; i < 32; i++) b[16 + i] = 'A';
    b[48] = 0x85; b[49] = 0x02;
    idnt_block d = krx_decode_idnt(b);
    EXPECT_EQ(std::string(d.camera_name), std::string(32, 'A'));
    EXPECT_EQ(d.camera_model, 0x285u);
    EXPECT_EQ(std::string(d.camera_serial), "");
}

TEST(KrxBlocks, RawFormatFieldsAtTheirOffsets) {
    uint8_t b[RAWI_SIZE] = {};
    // Stores a value lowest byte first. The cast to unsigned makes the shifts work on the bit
    // pattern, so -3 is stored as FD FF FF FF and must come back negative.
    auto put = [&](int off, int32_t v) { for (int i = 0; i < 4; i++) b[off + i] = uint8_t(uint32_t(v) >> (8 * i)); };
    b[16] = 0x80; b[17] = 0x07;  // width 1920
    b[18] = 0x38; b[19] = 0x04;  // height 1080
    put(28, 1100); put(32, 2000); put(44, 14); put(48, 2047); put(52, 16383);
    put(72, 28); put(76, 96); put(80, 1108); put(84, 2016); put(88, -3); put(92, 2);
    rawi_block r = krx_decode_rawi(b);
    EXPECT_EQ(r.width, 1920); EXPECT_EQ(r.height, 1080);
    EXPECT_EQ(r.raw_info.raw_height, 1100); EXPECT_EQ(r.raw_info.raw_width, 2000);
    EXPECT_EQ(r.raw_info.bits_per_pixel, 14); EXPECT_EQ(r.raw_info.black_level, 2047);
    EXPECT_EQ(r.raw_info.white_level, 16383); EXPECT_EQ(r.raw_info.active_top, 28);
    EXPECT_EQ(r.raw_info.active_left, 96); EXPECT_EQ(r.raw_info.active_bottom, 1108);
    EXPECT_EQ(r.raw_info.active_right, 2016); EXPECT_EQ(r.raw_info.exposure_bias_num, -3);
    EXPECT_EQ(r.raw_info.exposure_bias_den, 2);
}

namespace {

// Block image whose byte i holds i: a field then reads as the bytes at its own
// offset, so a field taken from a wrong offset or width shows at once.
struct counting_block {
    // Shared by the decoders under test, so it has to reach the furthest byte the field table
    // checks: offset 92 plus 4 bytes, 96 in all.
    uint8_t b[RAWI_SIZE];
    counting_block() {
        for (size_t i = 0; i < sizeof b; i++) b[i] = uint8_t(i);
    }
    uint64_t at(size_t off, size_t width) const {
        uint64_t v = 0;
        // Goes from the highest byte down, so the byte at off ends up lowest: at(16, 2) takes
        // 0x11, then 0x10, and gives 0x1110.
        for (size_t i = width; i-- > 0;) v = (v << 8) | b[off + i];
        return v;
    }
    // Takes exactly 32 bytes without looking for a NUL. The only zero byte below offset 256 is at
    // offset 0, so the text fields compared here run to their full size.
    std::string text(size_t off) const { return std::string(reinterpret_cast<const char*>(b + off), 32); }
};

}  // namespace

TEST(KrxBlocks, EveryFieldIsReadAtItsOffset) {
    const counting_block c;
    struct Case {
        const char* field;
        uint64_t got;
        size_t off, width;
    };
    // The type bytes are 00 01 02 03 for each decoder, so this test relies on the decoders reading
    // fields without judging the block type.
    const krx_block_header h = krx_decode_head(c.b);
    const krxi_block k = krx_decode_krxi(c.b);
    const vidf_block v = krx_decode_vidf(c.b);
    const audf_block a = krx_decode_audf(c.b);
    const rawi_block r = krx_decode_rawi(c.b);
    const raw_format& f = r.raw_info;
    const rtci_block t = krx_decode_rtci(c.b);
    const idnt_block d = krx_decode_idnt(c.b);
    const expo_block e = krx_decode_expo(c.b);
    const lens_block l = krx_decode_lens(c.b);
    const wbal_block w = krx_decode_wbal(c.b);
    const wavi_block s = krx_decode_wavi(c.b);
    const debg_block g = krx_decode_debg(c.b);
    // The uint32_t casts are needed for signed fields, because brace initialisation rejects an
    // implicit conversion from a signed variable to uint64_t.
    const Case cases[] = {
        {"block_type", h.block_type, 0, 4}, {"block_size", h.block_size, 4, 4}, {"timestamp", h.timestamp, 8, 8},
        {"clip_guid", k.clip_guid, 16, 8}, {"file_number", k.file_number, 24, 2},
        {"video_class", k.video_class, 32, 2}, {"audio_class", k.audio_class, 34, 2},
        {"video_frame_count", k.video_frame_count, 36, 4}, {"audio_frame_count", k.audio_frame_count, 40, 4},
        {"fps_numerator", k.fps_numerator, 44, 4}, {"fps_denominator", k.fps_denominator, 48, 4},
        {"frame_number", v.frame_number, 16, 4}, {"pan_x", v.pan_x, 24, 2}, {"pan_y", v.pan_y, 26, 2},
        {"vidf payload_gap", v.payload_gap, 28, 4}, {"audf payload_gap", a.payload_gap, 20, 4},
        {"width", r.width, 16, 2}, {"height", r.height, 18, 2},
        {"raw_height", uint32_t(f.raw_height), 28, 4}, {"raw_width", uint32_t(f.raw_width), 32, 4},
        {"pitch", uint32_t(f.pitch), 36, 4}, {"frame_size", uint32_t(f.frame_size), 40, 4},
        {"bits_per_pixel", uint32_t(f.bits_per_pixel), 44, 4}, {"black_level", uint32_t(f.black_level), 48, 4},
        {"white_level", uint32_t(f.white_level), 52, 4}, {"crop_x", uint32_t(f.crop_x), 56, 4},
        {"crop_y", uint32_t(f.crop_y), 60, 4}, {"active_top", uint32_t(f.active_top), 72, 4},
        {"active_left", uint32_t(f.active_left), 76, 4}, {"active_bottom", uint32_t(f.active_bottom), 80, 4},
        {"active_right", uint32_t(f.active_right), 84, 4},
        {"exposure_bias_num", uint32_t(f.exposure_bias_num), 88, 4},
        {"exposure_bias_den", uint32_t(f.exposure_bias_den), 92, 4},
        {"tm_sec", t.tm_sec, 16, 2}, {"tm_min", t.tm_min, 18, 2}, {"tm_hour", t.tm_hour, 20, 2},
        {"tm_mday", t.tm_mday, 22, 2}, {"tm_mon", t.tm_mon, 24, 2}, {"tm_year", t.tm_year, 26, 2},
        {"tm_wday", t.tm_wday, 28, 2}, {"tm_yday", t.tm_yday, 30, 2}, {"tm_isdst", t.tm_isdst, 32, 2},
        {"camera_model", d.camera_model, 48, 4},
        {"iso", e.iso, 20, 4}, {"shutter_us", e.shutter_us, 32, 8},
        {"focal_length", l.focal_length, 16, 2}, {"focus_distance", l.focus_distance, 18, 2},
        {"aperture", l.aperture, 20, 2},
        {"wb_mode", w.wb_mode, 16, 4}, {"kelvin", w.kelvin, 20, 4}, {"gain_r", w.gain_r, 24, 4},
        {"gain_g", w.gain_g, 28, 4}, {"gain_b", w.gain_b, 32, 4},
        {"channels", s.channels, 18, 2}, {"sample_rate", s.sample_rate, 20, 4},
        {"bytes_per_second", s.bytes_per_second, 24, 4}, {"bits_per_sample", s.bits_per_sample, 30, 2},
        {"text_length", g.text_length, 20, 4},
    };
    for (const Case& x : cases) EXPECT_EQ(x.got, c.at(x.off, x.width)) << x.field;
    EXPECT_EQ(std::string(d.camera_name), c.text(16));
    EXPECT_EQ(std::string(d.camera_serial), c.text(52));
    EXPECT_EQ(std::string(l.lens_name), c.text(32));
}

TEST(KrxOpen, OpensFilesAndFoldersButRefusesPipesAtOnce) {
    corvex::test::temp_dir dir;
    corvex::test::write_file(dir.file("A.KRX"), {1, 2, 3});
    // Nothing opens the other end of this pipe, so an ordinary blocking open for reading would
    // hang the test instead of failing.
    ASSERT_EQ(mkfifo(dir.file("P.KRX").c_str(), 0644), 0);
    struct Case {
        std::string path;
        int err;  // 0: opens
    };
    const Case cases[] = {
        {dir.file("A.KRX"), 0},
        {dir.path(), 0},  // opens; its reads fail with EISDIR
        {dir.file("P.KRX"), ENXIO},
        {"/dev/zero", ENXIO},
        {dir.file("missing.KRX"), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Two neighbouring cases both expect ENXIO; without the reset, a value left by the first
        // could make the second pass.
        errno = 0;
        FILE* f = krx_open(c.path.c_str());
        if (c.err == 0) {
            // Has to be an ASSERT: it leaves the test on a null pointer, before fclose would
            // receive it.
            ASSERT_NE(f, nullptr) << std::strerror(errno);
            std::fclose(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(errno, c.err);
        }
    }
}
