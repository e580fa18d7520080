#include "container/krx_blocks.h"

#include <gtest/gtest.h>

TEST(KrxBlocks, XrefEntryDecodesPackedLittleEndian) {
    const uint8_t bytes[12] = {0x02, 0x00, 0x00, 0x01, 0x34, 0, 0, 0, 0, 0, 0, 0};
    xref_entry e = krx_decode_xref_entry(bytes);
    EXPECT_EQ(e.file_number, 2);
    EXPECT_EQ(e.entry_type, 1);
    EXPECT_EQ(e.block_offset, 52u);
}

TEST(KrxBlocks, TextFieldWithoutNulIsTakenAtFullSize) {
    uint8_t b[IDNT_SIZE] = {};
    for (int i = 0; i < 32; i++) b[16 + i] = 'A';
    b[48] = 0x85; b[49] = 0x02;
    idnt_block d = krx_decode_idnt(b);
    EXPECT_EQ(std::string(d.camera_name), std::string(32, 'A'));
    EXPECT_EQ(d.camera_model, 0x285u);
    EXPECT_EQ(std::string(d.camera_serial), "");
}

TEST(KrxBlocks, RawFormatFieldsAtTheirOffsets) {
    uint8_t b[RAWI_SIZE] = {};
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
