/*
 * Checks the preview GIF code from its small parts up to whole clips: first the size rule, the
 * brightness table and the encoder for one frame, then write_preview_gif on clips made in
 * temporary directories, and last the output as gifsicle, ImageMagick and Pillow read it. The
 * whole-clip tests rebuild the expected bytes from the decoded frames with the same table and
 * frame functions, so they test frame choice, decoding and layout, while the direct tests and the
 * outside readers pin the encoding itself. The first 416 bytes are copied from the real output
 * before a comparison and are tested separately.
 */
#include "writers/preview_gif.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/clip_writer.h"
#include "support/run_command.h"

namespace {

// The size rule takes a frame_headers, so a zeroed one with just the dimensions set is enough and
// no clip has to exist.
frame_headers record_of(int width, int height) {
    frame_headers h{};
    h.rawi.width = uint16_t(width);
    h.rawi.height = uint16_t(height);
    return h;
}

}  // namespace

TEST(PreviewGif, SizeRuleMatchesTheLayoutAndItsQuirk) {
    // With W and H the dimensions divided by 4, rounded down, and P = W * H, the fixed part is 416
    // bytes of header, 10 * 23 bytes of frame overhead and 1 trailer byte, 647 in total. Ten times
    // P comes on top, plus 20 bytes per 125 pixels. For 1920 x 1080, P = 129600 holds 1036 full
    // groups: 647 + 1296000 + 20720 = 1317367.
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
    // Table indices are samples shifted right by 4, so the black level shrinks the same way: 2048
    // / 16 = 128. Entries up to b are black, and the curve first leaves 0 two steps above it.
    gif_brightness_table(2048, t);  // b = 128
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[128], 0);
    EXPECT_EQ(t[129], 0);
    EXPECT_EQ(t[130], 1);
    gif_brightness_table(0, t);
    EXPECT_EQ(t[1023], 126);  // v reaches 254 at i - b = 1023... L = 254^2/510
    for (int i = 1; i < 1024; i++) EXPECT_LE(t[i - 1], t[i]);
    // The low 16 bits are 16, so b = 1, and entries 1 and 2 stand where 128 and 129 stood in the
    // first table.
    gif_brightness_table(0x10000 + 16, t);  // only the low 16 bits of the black level count
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[2], 0);
}

// With a minimum code size of 7, the clear code is 0x80, the end code is 0x81 and codes start out
// 8 bits wide. Clearing after 125 pixels keeps the LZW dictionary, which starts at 130, from
// reaching 256 and widening the codes to 9 bits, so one pixel stays exactly one byte.
TEST(PreviewGif, FrameSubBlocksCarryAClearCodeEvery125Pixels) {
    const int width = 1000, height = 4;  // preview 250 x 1: two full sub-blocks, none left over
    std::vector<uint16_t> frame(width * height);
    for (int x = 0; x < width; x++) frame[x] = uint16_t((x / 4) << 4);  // code = table[x/4]
    uint8_t table[1024];
    // Palette indices must stay below 128, since 0x80 and 0x81 are control codes; the remainder
    // gives at most 126.
    for (int i = 0; i < 1024; i++) table[i] = uint8_t(i % 127);
    std::vector<uint8_t> out(gif_frame_bytes(250, 1) + 16, 0xEE);
    uint64_t n = gif_write_frame(out.data(), frame.data(), width, 250, 1, table);
    ASSERT_EQ(n, gif_frame_bytes(250, 1));
    ASSERT_EQ(n, 23u + 250 + 4);
    // Multi-byte fields are little-endian: the delay 0x0032 is 50 hundredths of a second and the
    // width 0x00FA is 250. The closing 0x07 is the LZW minimum code size.
    const uint8_t head[] = {0x21, 0xF9, 0x04, 0x00, 0x32, 0x00, 0x00, 0x00, 0x2C, 0, 0, 0, 0,
                            0xFA, 0x00, 0x01, 0x00, 0x00, 0x07};
    for (size_t i = 0; i < sizeof head; i++) EXPECT_EQ(out[i], head[i]) << i;
    size_t p = sizeof head;
    for (int blk = 0; blk < 2; blk++) {
        // The length 126 counts the clear code and 125 pixels but not the length byte itself,
        // hence the step of 127 to the next sub-block.
        EXPECT_EQ(out[p], 126);
        EXPECT_EQ(out[p + 1], 0x80);
        for (int k = 0; k < 125; k++) EXPECT_EQ(out[p + 2 + k], (blk * 125 + k) % 127);
        p += 127;
    }
    // The final sub-block is written even when P is a multiple of 125, because it carries the end
    // code. Its length is the leftover pixels plus 2.
    EXPECT_EQ(out[p], 2);  // last sub-block: no pixels left
    EXPECT_EQ(out[p + 1], 0x80);
    EXPECT_EQ(out[p + 2], 0x81);
    EXPECT_EQ(out[p + 3], 0x00);
    EXPECT_EQ(p + 4, n);
}

// Preview pixel (x, y) is read from row 4 * y, column 4 * x + 1. The other samples are zero, so
// reading a wrong site would give index 0 instead of 5, 6, 7 or 126.
TEST(PreviewGif, PixelsComeFromTheGreenSiteOfEachFourByFourCell) {
    const int width = 8, height = 8;
    std::vector<uint16_t> frame(width * height, 0);
    frame[0 * width + 1] = 5 << 4;
    frame[0 * width + 5] = 6 << 4;
    frame[4 * width + 1] = 7 << 4;
    // 60000 >> 4 is 3750, far past the 1024 table entries, so without the clamp the lookup would
    // run off the table.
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

// ---- whole clips -----------------------------------------------------------

using namespace corvex::test;

namespace {

// The preview bytes a correct writer produces from decoded frames.
bytes expected_gif(const simple_clip& c, const std::vector<int>& chosen) {
    // Bytes 0 to 415 stay zero here, and callers must overwrite them from the real output before
    // comparing. The buffer has the full size for ten frames and starts as zeros, so when fewer
    // frames are passed the trailer follows the last one directly and the rest is already the
    // expected padding.
    frame_headers h{};
    h.rawi = c.rawi;
    int w = c.rawi.width / 4, hh = c.rawi.height / 4;
    bytes out(preview_gif_size(&h), 0);
    // Header and loop extension as written by the writer (checked byte by byte below).
    uint8_t table[1024];
    gif_brightness_table(c.rawi.raw_info.black_level, table);
    size_t pos = 416;
    for (int k : chosen) pos += gif_write_frame(out.data() + pos, c.frames[k].data(), c.rawi.width, w, hh, table);
    out[pos] = 0x3B;
    return out;
}

// Frame k of the preview is clip frame k * count / 10, rounded down. For 144 frames, k = 4 gives
// 57.6 and so 57; with fewer than ten frames the division repeats some, so the preview still has
// ten.
std::vector<int> chosen_frames(int count) {
    std::vector<int> v;
    for (int k = 0; k < 10; k++) v.push_back(int(uint64_t(k) * count / 10));
    return v;
}

bytes write_gif(const simple_clip& c) {
    frame_headers h{};
    h.rawi = c.rawi;
    // The 0xCC fill makes a byte the writer skips show up as a difference, which matters most for
    // padding that has to be zero.
    bytes out(preview_gif_size(&h), 0xCC);
    EXPECT_EQ(write_preview_gif(c.path.c_str(), out.data(), out.size()), out.size());
    return out;
}

}  // namespace

TEST(PreviewGif, FrameChoiceSpreadsTenFramesOverTheClip) {
    EXPECT_EQ(chosen_frames(144), (std::vector<int>{0, 14, 28, 43, 57, 72, 86, 100, 115, 129}));
    EXPECT_EQ(chosen_frames(5), (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

TEST(PreviewGif, WholeClipEqualsDecodedFramesForEveryClipLength) {
    for (int frames : {1, 5, 10, 23}) {
        temp_dir dir;
        simple_clip_options o;
        o.frames = frames;
        o.width = 32;
        o.height = 16;
        // Longer clips also spread over chunk files, so the chosen frames do not all come from one
        // file.
        o.chunk_files = frames > 5 ? 2 : 0;
        simple_clip c = make_simple_clip(dir.path(), "P.KRX", o);
        bytes got = write_gif(c);
        bytes want = expected_gif(c, chosen_frames(frames));
        std::copy(got.begin(), got.begin() + 416, want.begin());
        EXPECT_EQ(got, want) << frames << " frames";
        // The logical screen is 8 x 4, a quarter of 32 x 16, and 0xF6 announces a global colour
        // table of 128 entries.
        const uint8_t head[] = {'G', 'I', 'F', '8', '9', 'a', 8, 0, 4, 0, 0xF6, 0, 0};
        EXPECT_TRUE(std::equal(head, head + sizeof head, got.begin()));
        // The palette starts after 13 bytes, so this is the first component of its last entry,
        // grey 2 * 127 = 254. The table ends at 397, and the three bytes that open the loop
        // extension put its name at 400.
        EXPECT_EQ(got[13 + 3 * 127], 254);
        EXPECT_EQ(std::string(got.begin() + 400, got.begin() + 411), "NETSCAPE2.0");
    }
}

// A buffer that is too small gets the leading bytes of the full preview and the count that fitted.
// A clip that cannot be opened returns 0 and leaves the buffer untouched.
TEST(PreviewGif, ShortOutputAndMissingClip) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "P.KRX", 3, 32, 16, 12);
    bytes full = write_gif(c);
    bytes part(100, 0xCC);
    EXPECT_EQ(write_preview_gif(c.path.c_str(), part.data(), 100), 100u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
    bytes none(64, 0xCC);
    EXPECT_EQ(write_preview_gif(dir.file("missing.KRX").c_str(), none.data(), 64), 0u);
    EXPECT_EQ(none, bytes(64, 0xCC));
}

TEST(PreviewGif, OnePixelShortOfASubBlockLeavesTwentyZeroBytesAfterTheTrailer) {
    temp_dir dir;
    // 4 x 31 = 124 pixels: one short of a full sub-block.
    simple_clip c = make_simple_clip(dir.path(), "P.KRX", 10, 16, 124, 14);
    bytes got = write_gif(c);  // over a buffer of 0xCC: the tail must be written as zeros
    ASSERT_EQ(got.size(), 1907u);
    bytes want = expected_gif(c, chosen_frames(10));
    std::copy(got.begin(), got.begin() + 416, want.begin());
    EXPECT_EQ(got, want);
    // Ten frames of 23 + 124 bytes after the header end at 416 + 1470 = 1886. The size rule gives
    // 1907, which leaves 20 bytes after the trailer.
    EXPECT_EQ(got[1886], 0x3B);
    EXPECT_EQ(bytes(got.begin() + 1887, got.end()), bytes(20, 0));
    // Each frame: one sub-block of 124 codes (length 126), the end code, the terminator.
    EXPECT_EQ(got[416 + 19], 126);
    // Here the length 126 covers the clear code, 124 pixels and the end code, so the last byte of
    // the sub-block is 0x81, where a full sub-block would hold a 125th pixel.
    EXPECT_EQ(got[416 + 19 + 126], 0x81);
    EXPECT_EQ(got[416 + 19 + 127], 0x00);
}

TEST(PreviewGif, FramesWithoutHeadersAreLeftOutAndTheRestIsZero) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "P.KRX", 20, 32, 16, 14, payload_layout::packed, 1);
    // Index the clip, then lose its chunk file: its frames are still counted but
    // have no headers any more.
    std::vector<int> kept;
    // Asking for headers builds the index while the chunk file still exists, so this loop has to
    // come before the removal. Frames with file number 0 do not depend on that chunk and are the
    // ones expected to survive.
    for (int k : chosen_frames(20)) {
        frame_headers fh{};
        ASSERT_TRUE(krx_get_frame_headers(c.path.c_str(), k, &fh));
        if (fh.file_number == 0) kept.push_back(k);
    }
    // Both bounds are needed: the test says something only if some chosen frames survive and some
    // are lost.
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), 10u);
    ASSERT_EQ(std::remove(chunk_path(c.path, 1).c_str()), 0);

    testing::internal::CaptureStderr();
    bytes got = write_gif(c);
    std::string err = testing::internal::GetCapturedStderr();
    size_t left_out = 0;
    // One message is expected for each chosen frame that is left out; moving p on by one keeps
    // find from returning the same match again.
    for (size_t p = 0; (p = err.find("GIF Error: could not get KRX frame headers\n", p)) != std::string::npos; p++)
        left_out++;
    EXPECT_EQ(left_out, 10 - kept.size()) << err;
    bytes want = expected_gif(c, kept);
    std::copy(got.begin(), got.begin() + 416, want.begin());
    EXPECT_EQ(got, want);
    // Left-out frames leave no gap. A frame of 8 x 4 takes 23 + 32 = 55 bytes, so with 6 kept, for
    // example, the trailer would sit at 746 and the remaining 220 of the 967 bytes would be zero.
    const size_t trailer = 416 + kept.size() * gif_frame_bytes(8, 4);
    EXPECT_EQ(got[trailer], 0x3B);
    EXPECT_EQ(bytes(got.begin() + trailer + 1, got.end()), bytes(got.size() - trailer - 1, 0));
}

TEST(PreviewGif, IndependentReadersSeeTenLoopingFrames) {
    if (!have_programs({"gifsicle", "identify", "python3"}))
        GTEST_SKIP() << "gifsicle, ImageMagick or python3 missing";
    temp_dir dir;
    simple_clip_options o;
    o.frames = 12;
    o.width = 64;
    o.height = 32;
    o.bpp = 14;
    simple_clip c = make_simple_clip(dir.path(), "P.KRX", o);
    bytes gif = write_gif(c);
    std::string path = dir.file("p.gif");
    write_file(path, gif);

    command_result info = run_command("gifsicle --info " + shell_quote(path), true);
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("10 images"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("logical screen 16x8"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("loop forever"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("global color table [128]"), std::string::npos) << info.output;
    size_t delays = 0;
    for (size_t p = 0; (p = info.output.find("delay 0.50s", p)) != std::string::npos; p++) delays++;
    EXPECT_EQ(delays, 10u) << info.output;
    EXPECT_EQ(info.output.find("warning"), std::string::npos) << info.output;

    command_result id = run_command("identify " + shell_quote(path), true);
    ASSERT_EQ(id.status, 0) << id.output;
    size_t lines = 0;
    // identify prints one line per image, so counting newlines counts frames.
    for (char ch : id.output) lines += ch == '\n';
    EXPECT_EQ(lines, 10u) << id.output;
    EXPECT_NE(id.output.find("16x8"), std::string::npos);
    // Size and delay (in hundredths) of every frame, and the loop count (0: for ever).
    command_result frames = run_command("identify -format '%w %h %T\\n' " + shell_quote(path), true);
    ASSERT_EQ(frames.status, 0) << frames.output;
    std::string ten;
    for (int k = 0; k < 10; k++) ten += "16 8 50\n";
    EXPECT_EQ(frames.output, ten);
    command_result verbose = run_command("identify -verbose " + shell_quote(path), true);
    size_t loops = 0;
    for (size_t p = 0; (p = verbose.output.find("Iterations: 0\n", p)) != std::string::npos; p++) loops++;
    EXPECT_EQ(loops, 10u) << verbose.output;

    // A decoded frame equals the expected palette indices.
    command_result pil = run_command(
        "/usr/bin/python3 -c " +
        shell_quote("import sys\nfrom PIL import Image, GifImagePlugin\n"
                    "GifImagePlugin.LOADING_STRATEGY = GifImagePlugin.LoadingStrategy.RGB_AFTER_DIFFERENT_PALETTE_ONLY\n"
                    "im = Image.open(sys.argv[1])\nprint(im.n_frames, im.info.get('loop'), im.info.get('duration'))\n"
                    "im.seek(3)\nprint(' '.join(str(v) for v in im.getdata()))\n") +
        " " + shell_quote(path));
    ASSERT_EQ(pil.status, 0) << pil.output;
    uint8_t table[1024];
    gif_brightness_table(c.rawi.raw_info.black_level, table);
    // Image 3 of the preview is clip frame 3 * 12 / 10 = 3. The expected pixels are worked out
    // here from the raw samples, without gif_write_frame, so an error in its sampling or coding
    // cannot cancel out.
    const std::vector<uint16_t>& f = c.frames[3 * 12 / 10];
    std::string want = "10 0 500\n";
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++) {
            unsigned s = f[size_t(4 * y) * 64 + 4 * x + 1] >> 4;
            want += std::to_string(table[s < 1023 ? s : 1023]) + (y == 7 && x == 15 ? "\n" : " ");
        }
    EXPECT_EQ(pil.output, want);

    // ImageMagick decodes the same frame to the grey levels of the palette (2 x index).
    command_result grey = run_command("convert " + shell_quote(path + "[3]") + " -depth 8 gray:-");
    ASSERT_EQ(grey.status, 0);
    std::string want_grey;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++) {
            unsigned s = f[size_t(4 * y) * 64 + 4 * x + 1] >> 4;
            // The largest table value is 126, so the doubled grey is at most 252 and fits one
            // byte. The output is raw bytes, one per pixel, and comparing strings also checks that
            // there are exactly 128.
            want_grey += char(2 * table[s < 1023 ? s : 1023]);
        }
    EXPECT_EQ(grey.output, want_grey);
}
