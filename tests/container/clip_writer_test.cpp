// The test clip writer is the ground of every container test: check that what it
// writes is the format, independently of the readers under test.
#include "support/clip_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "container/lossless_jpeg.h"

extern "C" {
#include <lzma/LzmaDec.h>
}

using namespace corvex::test;

TEST(ClipWriter, PackBitsIsMsbFirstInLittleEndianWords) {
    // words ABCD EF01 at 12 bits hold the samples ABC and DEF, then 01 starts the third
    bytes b = pack_bits({0xABC, 0xDEF, 0x010}, 12);
    // The three samples take 36 bits, rounded up to three words or six bytes; the checks index
    // only the first four, so four is the bound that must hold.
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b[0], 0xCD);
    EXPECT_EQ(b[1], 0xAB);
    EXPECT_EQ(b[2], 0x01);
    EXPECT_EQ(b[3], 0xEF);
    // 8 bits: first sample in the high byte of the word
    EXPECT_EQ(pack_bits({0x12, 0x34}, 8), (bytes{0x34, 0x12}));
    EXPECT_EQ(pack_bits({0xBEEF}, 16), (bytes{0xEF, 0xBE}));
    // At 1 bit the samples fill the word from bit 15 down: 1, 0, 1 gives 0xA000, stored low byte
    // first as 00 A0. The 13 unused low bits are zero.
    EXPECT_EQ(pack_bits({1, 0, 1}, 1), (bytes{0x00, 0xA0}));
}

TEST(ClipWriter, PackBitsRoundTripsAtEveryDepth) {
    for (int bpp = 1; bpp <= 16; bpp++) {
        // 21 samples leave the last word partly filled at every depth but 16, so the padding is
        // exercised too.
        std::vector<uint16_t> s = test_frame(7, 3, bpp, uint32_t(bpp));
        bytes b = pack_bits(s, bpp);
        // The size rounds up to whole 16-bit words, not bytes: at 1 bit, (21 + 15) / 16 * 2 is 4.
        // The division has to come before the doubling. The loop below indexes by this size, hence
        // the ASSERT.
        ASSERT_EQ(b.size(), (s.size() * bpp + 15) / 16 * 2) << bpp;
        for (size_t i = 0; i < s.size(); i++) {
            uint32_t v = 0;
            for (int k = 0; k < bpp; k++) {
                // p is the bit position in the whole stream, so a sample may straddle two words:
                // at 12 bits, sample 1 takes the low four bits of word 0 (p 12 to 15) and the top
                // eight of word 1.
                size_t p = i * bpp + k;
                uint16_t word = uint16_t(b[p / 16 * 2] | (b[p / 16 * 2 + 1] << 8));
                v = (v << 1) | ((word >> (15 - p % 16)) & 1);
            }
            ASSERT_EQ(v, s[i]) << "bpp " << bpp << " sample " << i;
        }
    }
}

TEST(ClipWriter, BlockImagesDecodeToTheirFields) {
    krxi_block k{};
    k.head.timestamp = 0x5445585420202020ull;  // text in real files
    k.clip_guid = 0x0102030405060708ull;
    k.file_number = 3;
    k.video_class = 0x180;
    k.audio_class = 1;
    k.video_frame_count = 9;
    k.audio_frame_count = 8;
    k.fps_numerator = 24000;
    k.fps_denominator = 1001;
    bytes kb = encode_krxi(k);
    ASSERT_EQ(kb.size(), KRXI_SIZE);
    krxi_block kd = krx_decode_krxi(kb.data());
    EXPECT_EQ(kd.head.block_type, KRX_KRXI);
    // The head's type and size were left at zero above; the encoder fills in both.
    EXPECT_EQ(kd.head.block_size, 52u);
    EXPECT_EQ(kd.clip_guid, k.clip_guid);
    EXPECT_EQ(kd.file_number, 3);
    EXPECT_EQ(kd.video_class, 0x180);
    EXPECT_EQ(kd.fps_denominator, 1001u);

    idnt_block d{};
    std::strcpy(d.camera_name, "Canon EOS 5D Mark III");
    d.camera_model = 0x80000285;
    std::memset(d.camera_serial, 'S', 32);  // full field, no NUL
    bytes db = encode_idnt(d);
    ASSERT_EQ(db.size(), IDNT_SIZE);
    idnt_block dd = krx_decode_idnt(db.data());
    EXPECT_STREQ(dd.camera_name, "Canon EOS 5D Mark III");
    EXPECT_EQ(dd.camera_model, 0x80000285u);
    // The string is built up to the first NUL, so this holds only if the decoded serial is
    // terminated right after its 32 characters.
    EXPECT_EQ(std::string(dd.camera_serial), std::string(32, 'S'));

    rawi_block r{};
    r.width = 1920;
    r.raw_info.bits_per_pixel = 14;
    r.raw_info.exposure_bias_num = -3;
    bytes rb = encode_rawi(r);
    ASSERT_EQ(rb.size(), RAWI_SIZE);
    EXPECT_EQ(krx_decode_rawi(rb.data()).raw_info.exposure_bias_num, -3);

    struct Case { bytes img; size_t size; };
    const Case sizes[] = {
        {encode_rtci({}), RTCI_SIZE}, {encode_expo({}), EXPO_SIZE}, {encode_lens({}), LENS_SIZE},
        {encode_wbal({}), WBAL_SIZE}, {encode_wavi({}), WAVI_SIZE}};
    for (const Case& c : sizes) {
        EXPECT_EQ(c.img.size(), c.size);
        // Bytes 4 to 7 of each image hold its block size, little-endian.
        EXPECT_EQ(corvex::byte_reader::le32(&c.img[4]), c.size);
    }

    // a declared size cuts or pads the image
    rawi_block shortr{};
    // Zero selects the natural size, as the cases above rely on; a nonzero size becomes the length
    // of the image.
    shortr.head.block_size = 100;
    EXPECT_EQ(encode_rawi(shortr).size(), 100u);
    expo_block longe{};
    longe.head.block_size = 64;
    EXPECT_EQ(encode_expo(longe).size(), 64u);
}

TEST(ClipWriter, VariableBlocksCarryGapAndPayload) {
    vidf_block v{};
    v.head.timestamp = 77;
    v.frame_number = 5;
    v.pan_x = 8;
    v.pan_y = 2;
    v.payload_gap = 3;
    bytes b = encode_vidf(v, {1, 2, 3, 4});
    ASSERT_EQ(b.size(), 32u + 3 + 4);
    vidf_block vd = krx_decode_vidf(b.data());
    EXPECT_EQ(vd.head.block_size, 39u);
    EXPECT_EQ(vd.frame_number, 5u);
    EXPECT_EQ(vd.payload_gap, 3u);
    // The gap begins right after the 32-byte header with a nonzero filler, and the payload follows
    // it at 32 + 3 = 35.
    EXPECT_EQ(b[32], 0xEE);
    EXPECT_EQ(b[35], 1);

    bytes a = encode_audf(audf_block{{0, 0, 9}, 2}, {7, 8});
    ASSERT_EQ(a.size(), 24u + 2 + 2);
    EXPECT_EQ(krx_decode_audf(a.data()).payload_gap, 2u);
    EXPECT_EQ(a[26], 7);

    // The image is sized by the real text, 24 + 3 = 27 bytes, whatever text_length says. Tests can
    // thus declare a text longer than its block.
    bytes t = encode_debg(debg_block{{0, 0, 1}, 99}, "abc");
    ASSERT_EQ(t.size(), 27u);
    EXPECT_EQ(krx_decode_debg(t.data()).text_length, 99u);  // written as given
}

TEST(ClipWriter, ChunkFilesReplaceTheLastTwoCharacters) {
    // Chunk n gets the two-digit suffix n - 1, and the K before it keeps its case.
    EXPECT_EQ(chunk_path("/d/A001.KRX", 1), "/d/A001.K00");
    EXPECT_EQ(chunk_path("/d/A001.KRX", 99), "/d/A001.K98");
    EXPECT_EQ(chunk_path("clip.krx", 1), "clip.k00");
}

TEST(ClipWriter, WritesMainAndChunkFilesAtTheirOffsets) {
    temp_dir dir;
    clip_writer w(dir.file("A.KRX"));
    EXPECT_EQ(w.add_krxi({}), 0u);
    EXPECT_EQ(w.add_raw_block(krx_fourcc("ABCD"), 15, 3, {9}), 52u);
    // Each add returns the offset where its block starts, so 69 shows that the raw block took 17
    // bytes.
    EXPECT_EQ(w.add_null(20), 52u + 17);
    // file() selects the file that later adds go to. File 1 never receives a block, so no A.K00 is
    // written.
    w.file(2).add_krxi({});
    w.write();
    EXPECT_EQ(read_file(dir.file("A.KRX")).size(), 52u + 17 + 20);
    EXPECT_FALSE(file_exists(dir.file("A.K00")));
    EXPECT_EQ(read_file(dir.file("A.K01")).size(), 52u);
}

TEST(ClipWriter, LzmaPayloadDecodesWithTheSdk) {
    bytes raw = pack_bits(test_frame(32, 4, 12, 3), 12);
    bytes p = lzma_payload(raw);
    ASSERT_GE(p.size(), 14u);
    EXPECT_EQ(corvex::byte_reader::le32(p.data()), raw.size());
    bytes out(raw.size());
    // The payload is a 4-byte unpacked size, 5 bytes of LZMA properties, then the stream from byte
    // 9. The length check above keeps this subtraction from wrapping.
    SizeT out_len = out.size(), in_len = p.size() - 9;
    ELzmaStatus status;
    // The SDK takes plain function pointers, so these lambdas must not capture anything.
    ISzAlloc alloc = {[](void*, size_t n) { return n ? malloc(n) : nullptr; }, [](void*, void* q) { free(q); }};
    ASSERT_EQ(LzmaDecode(out.data(), &out_len, p.data() + 9, &in_len, p.data() + 4, 5, LZMA_FINISH_ANY, &status,
                         &alloc),
              SZ_OK);
    EXPECT_EQ(out, raw);
}

TEST(ClipWriter, SplitOrderOfAFourByTwoFrame) {
    // frame rows a c b d / e g f h are stored as a b c d / e f g h
    std::vector<uint16_t> frame = {'a', 'c', 'b', 'd', 'e', 'g', 'f', 'h'};
    std::vector<uint16_t> stored = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // In each row the even columns come first, then the odd ones: a c b d has a, b at columns 0
    // and 2 and c, d at 1 and 3.
    EXPECT_EQ(to_split_order(frame, 4, 2), stored);
    EXPECT_EQ(from_split_order(stored, 4, 2), frame);
}

TEST(ClipWriter, SimpleClipSpreadsFramesOverChunkFiles) {
    temp_dir dir;
    simple_clip c = make_simple_clip(dir.path(), "M001.KRX", 4, 16, 8, 14, payload_layout::lzma, 2);
    ASSERT_EQ(c.frames.size(), 4u);
    // The count includes the main file: M001.KRX, K00 and K01.
    ASSERT_EQ(c.file_count, 3);
    EXPECT_TRUE(file_exists(dir.file("M001.K00")));
    EXPECT_TRUE(file_exists(dir.file("M001.K01")));
    EXPECT_FALSE(file_exists(dir.file("M001.K02")));
    bytes k1 = read_file(dir.file("M001.K00"));
    ASSERT_GE(k1.size(), KRXI_SIZE);
    krxi_block h = krx_decode_krxi(k1.data());
    EXPECT_EQ(h.file_number, 1);
    EXPECT_EQ(h.clip_guid, c.krxi.clip_guid);
    EXPECT_EQ(h.video_class, KRX_VIDEO_CLASS_LZMA);
    EXPECT_EQ(c.audio.size(), 4u * 256);
    EXPECT_EQ(c.debug_text, "debug log line\n");
}

TEST(ClipWriter, LosslessJpegPayloadHoldsTheSplitOrderImage) {
    const int w = 6, h = 4;
    std::vector<uint16_t> frame = test_frame(w, h, 14, 9);
    bytes p = lj92_payload(frame, w, h, 14, 1);
    ASSERT_GT(p.size(), 4u);
    // The size prefix counts 16-bit samples, 6 * 4 * 2 = 48 bytes, not the 14-bit packed size.
    EXPECT_EQ(corvex::byte_reader::le32(p.data()), uint32_t(w * h * 2));
    lj92_decoder* d = nullptr;
    int x = 0, y = 0, prec = 0;
    ASSERT_EQ(lj92_decoder_open(&d, p.data() + 4, int(p.size() - 4), &x, &y, &prec), LJ92_OK);
    EXPECT_EQ(x, w);
    EXPECT_EQ(y, h);
    EXPECT_EQ(prec, 14);
    std::vector<uint16_t> decoded(size_t(w * h));
    // EXPECT rather than ASSERT, since a fatal failure would return before the decoder is closed.
    EXPECT_EQ(lj92_decode_scan(d, decoded.data()), LJ92_OK);
    lj92_decoder_close(d);
    EXPECT_EQ(decoded, to_split_order(frame, w, h));
    EXPECT_EQ(from_split_order(decoded, w, h), frame);
}
