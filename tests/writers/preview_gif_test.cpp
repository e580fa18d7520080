#include "writers/preview_gif.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

frame_headers record_of(int width, int height) {
    frame_headers h{};
    h.rawi.width = uint16_t(width);
    h.rawi.height = uint16_t(height);
    return h;
}

}  // namespace

TEST(PreviewGif, SizeRuleMatchesTheLayoutAndItsQuirk) {
    struct Case { int width, height; uint64_t size; };
    const Case cases[] = {
        {1920, 1080, 1317367},  // 480 x 270, equal to the written length
        {16, 124, 1907},        // P mod 125 = 124: 20 zero bytes after the trailer
        {3, 100, 647},          // W = 0: empty frames
        {1000, 4, 647 + 10 * 250 + 20 * 2},
    };
    for (const Case& c : cases) {
        frame_headers h = record_of(c.width, c.height);
        EXPECT_EQ(preview_gif_size(&h), c.size) << c.width << "x" << c.height;
    }
}

TEST(PreviewGif, BrightnessTableFollowsBlackLevel) {
    uint8_t t[1024];
    gif_brightness_table(2048, t);  // b = 128
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[128], 0);
    EXPECT_EQ(t[129], 0);
    EXPECT_EQ(t[130], 1);
    gif_brightness_table(0, t);
    EXPECT_EQ(t[1023], 126);  // v reaches 254 at i - b = 1023... L = 254^2/510
    for (int i = 1; i < 1024; i++) EXPECT_LE(t[i - 1], t[i]);
    gif_brightness_table(0x10000 + 16, t);  // only the low 16 bits of the black level count
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[2], 0);
}

TEST(PreviewGif, FrameSubBlocksCarryAClearCodeEvery125Pixels) {
    const int width = 1000, height = 4;  // preview 250 x 1: two full sub-blocks, none left over
    std::vector<uint16_t> frame(width * height);
    for (int x = 0; x < width; x++) frame[x] = uint16_t((x / 4) << 4);  // code = table[x/4]
    uint8_t table[1024];
    for (int i = 0; i < 1024; i++) table[i] = uint8_t(i % 127);
    std::vector<uint8_t> out(gif_frame_bytes(250, 1) + 16, 0xEE);
    uint64_t n = gif_write_frame(out.data(), frame.data(), width, 250, 1, table);
    ASSERT_EQ(n, gif_frame_bytes(250, 1));
    ASSERT_EQ(n, 23u + 250 + 4);
    const uint8_t head[] = {0x21, 0xF9, 0x04, 0x00, 0x32, 0x00, 0x00, 0x00, 0x2C, 0, 0, 0, 0,
                            0xFA, 0x00, 0x01, 0x00, 0x00, 0x07};
    for (size_t i = 0; i < sizeof head; i++) EXPECT_EQ(out[i], head[i]) << i;
    size_t p = sizeof head;
    for (int blk = 0; blk < 2; blk++) {
        EXPECT_EQ(out[p], 126);
        EXPECT_EQ(out[p + 1], 0x80);
        for (int k = 0; k < 125; k++) EXPECT_EQ(out[p + 2 + k], (blk * 125 + k) % 127);
        p += 127;
    }
    EXPECT_EQ(out[p], 2);  // last sub-block: no pixels left
    EXPECT_EQ(out[p + 1], 0x80);
    EXPECT_EQ(out[p + 2], 0x81);
    EXPECT_EQ(out[p + 3], 0x00);
    EXPECT_EQ(p + 4, n);
}

TEST(PreviewGif, PixelsComeFromTheGreenSiteOfEachFourByFourCell) {
    const int width = 8, height = 8;
    std::vector<uint16_t> frame(width * height, 0);
    frame[0 * width + 1] = 5 << 4;
    frame[0 * width + 5] = 6 << 4;
    frame[4 * width + 1] = 7 << 4;
    frame[4 * width + 5] = 60000;  // clamps to the last table entry
    uint8_t table[1024];
    for (int i = 0; i < 1024; i++) table[i] = uint8_t(i < 126 ? i : 126);
    std::vector<uint8_t> out(gif_frame_bytes(2, 2));
    gif_write_frame(out.data(), frame.data(), width, 2, 2, table);
    // 19 bytes of extension and descriptor, then j + 2, clear, 4 codes, end, terminator.
    EXPECT_EQ(out[19], 6);
    EXPECT_EQ(out[20], 0x80);
    EXPECT_EQ(out[21], 5);
    EXPECT_EQ(out[22], 6);
    EXPECT_EQ(out[23], 7);
    EXPECT_EQ(out[24], 126);
    EXPECT_EQ(out[25], 0x81);
    EXPECT_EQ(out[26], 0);
}
