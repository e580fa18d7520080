/*
 * Checks how a frame's payload becomes 16-bit samples: the bit unpacker and the split-order step
 * on their own, then get_image_data and get_frame_samples, which decode whole payloads.
 * payload_file puts one VIDF block in a temporary file, with a record that points at it; bit 0x80
 * of video_class selects LZMA, otherwise 0x100 selects lossless JPEG, otherwise the payload is
 * packed bits. Filling a frame with a known pattern beforehand shows which places a call left
 * alone. Expected values come from small tables, the support encoders or a second, simple bit
 * reader.
 */
#include "container/frame_payload.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "container/clip_index.h"
#include "support/address_space.h"
#include "support/clip_writer.h"
#include "support/lj92_encoder.h"

using namespace corvex::test;
using corvex::put_le32;

namespace {

// Sets just the fields that choose the layout, the depth and the picture size. Position and VIDF
// stay zero, so a test that reads from a file has to fill them in afterwards.
frame_headers record_for(int bpp, uint16_t width = 0, uint16_t height = 0, uint16_t video_class = 0) {
    frame_headers r{};
    r.rawi.raw_info.bits_per_pixel = bpp;
    r.rawi.width = width;
    r.rawi.height = height;
    r.krxi.video_class = video_class;
    return r;
}

// Independent MSB-first bit reader over 16-bit little-endian words.
std::vector<uint16_t> reference_unpack(const bytes& src, size_t n, int bpp) {
    std::vector<uint16_t> out(n);
    for (size_t i = 0; i < n; i++) {
        uint32_t v = 0;
        for (int b = 0; b < bpp; b++) {
            // Sample i starts at bit i * bpp, counted from the top bit of the first word. At 12
            // bits sample 1 covers bits 12 to 23: the last 4 bits of word 0 and the first 8 of
            // word 1.
            uint64_t bit = uint64_t(i) * bpp + b;
            size_t word = bit / 16;
            // A single byte left at the end is the low half of its word, with the high half 0;
            // words wholly past the source are 0.
            uint16_t w = word * 2 + 1 < src.size() ? uint16_t(src[word * 2] | (src[word * 2 + 1] << 8))
                         : word * 2 < src.size()   ? src[word * 2]
                                                   : 0;
            v = (v << 1) | ((w >> (15 - bit % 16)) & 1);
        }
        out[i] = uint16_t(v);
    }
    return out;
}

std::vector<uint16_t> unpack(const bytes& src, size_t n, int bpp) {
    // Exactly the source bytes on the heap, so a read past them shows under ASan.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[src.size() ? src.size() : 1]);
    std::copy(src.begin(), src.end(), exact.get());
    // Pre-filled so that a sample the unpacker skips shows up as 0xAAAA instead of passing for a
    // 0.
    std::vector<uint16_t> out(n, 0xAAAA);
    frame_headers r = record_for(bpp);
    // The result is the size of the output in bytes, even where the source ends early and the rest
    // reads as 0.
    EXPECT_EQ(unpack_raw_pixels(&r, exact.get(), src.size(), out.data(), n * 2), n * 2);
    return out;
}

// One VIDF block holding `payload` in a temp file, and the record that points at it.
struct payload_file {
    // Declared before the file handle and destroyed after the destructor body, so the file is
    // closed before its directory goes away.
    temp_dir dir;
    std::string path;
    FILE* file = nullptr;
    frame_headers record{};

    payload_file(const bytes& payload, uint16_t video_class, uint16_t w, uint16_t h, int bpp, uint32_t gap = 0,
                 const bytes& after = {}) {
        path = dir.file("payload.KRX");
        vidf_block v{};
        v.payload_gap = gap;
        bytes block = encode_head(KRX_NULL, 40, 0);  // something before, so the offset is not 0
        block.resize(40, 0);
        bytes vidf = encode_vidf(v, payload);
        block.insert(block.end(), vidf.begin(), vidf.end());
        // These bytes lie behind the block and are not part of its stated size, so a test can see
        // whether a read goes on past the block.
        block.insert(block.end(), after.begin(), after.end());
        write_file(path, block);
        file = fopen(path.c_str(), "rb");
        // Replaces the whole record, so position and VIDF must be set after it. The VIDF is
        // decoded from the encoded bytes, which keeps its block size in step with the gap and the
        // payload.
        record = record_for(bpp, w, h, video_class);
        record.position = 40;
        record.vidf = krx_decode_vidf(vidf.data());
    }
    ~payload_file() {
        if (file) fclose(file);
    }

    // Decodes into a frame pre-filled with 0xAAAA; returns get_image_data's result.
    uint64_t decode(std::vector<uint16_t>& frame, size_t samples) {
        frame.assign(samples, 0xAAAA);
        return get_image_data(&record, file, frame.data(), samples * 2);
    }
};

// Gives back the messages of one decode and, through result, its return value. Callers that expect
// a failure set result to 1 first, so the 0 they check must come from the decode.
std::string decode_stderr(payload_file& f, std::vector<uint16_t>& frame, size_t samples, uint64_t* result) {
    testing::internal::CaptureStderr();
    *result = f.decode(frame, samples);
    return testing::internal::GetCapturedStderr();
}

// True if the 0xAAAA fill from decode() is still in place throughout. Samples of up to 15 bits
// can't reach 0xAAAA, so at those depths a decoded frame is not mistaken for an untouched one.
bool untouched(const std::vector<uint16_t>& frame) {
    for (uint16_t s : frame)
        if (s != 0xAAAA) return false;
    return true;
}

}  // namespace

// ---- unpacking -------------------------------------------------------------

TEST(UnpackRawPixels, FollowsTheMsbFirstWordOrder) {
    struct Case {
        const char* name;
        bytes source;
        int bpp;
        std::vector<uint16_t> expected;
    };
    // In the first case the bytes CD AB 01 EF are the words 0xABCD and 0xEF01. The first 12 bits
    // are 0xABC; the next sample takes the D left over and then EF, which gives 0xDEF. With the
    // source cut after one word, that D is followed by zeros: 0xD00.
    const Case cases[] = {
        {"12 bits continue into the next word", {0xCD, 0xAB, 0x01, 0xEF}, 12, {0xABC, 0xDEF}},
        {"16 bits are whole words", {0x34, 0x12, 0xCD, 0xAB}, 16, {0x1234, 0xABCD}},
        {"8 bits take the high byte first", {0x34, 0x12, 0xCD, 0xAB}, 8, {0x12, 0x34, 0xAB, 0xCD}},
        {"1 bit per sample from bit 15 down", {0x00, 0xA0}, 1, {1, 0, 1, 0, 0}},
        {"words past the source read as 0", {0xCD, 0xAB}, 12, {0xABC, 0xD00, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(unpack(c.source, c.expected.size(), c.bpp), c.expected) << c.name;
}

TEST(UnpackRawPixels, RoundTripsEveryDepthAndLength) {
    for (int bpp = 1; bpp <= 16; bpp++) {
        // Sixteen samples fill a whole number of words at any depth, bpp of them. Lengths such as
        // 1, 9, 17 and 33 stop short of or just after such a group, where the handling of the tail
        // matters.
        for (size_t n : {size_t(1), size_t(3), size_t(4), size_t(9), size_t(17), size_t(33), size_t(1920 * 2 + 5)}) {
            std::vector<uint16_t> samples = test_frame(int(n), 1, bpp, uint32_t(bpp * 1000 + n));
            bytes packed = pack_bits(samples, bpp);
            EXPECT_EQ(unpack(packed, n, bpp), samples) << "bpp " << bpp << " n " << n;
        }
    }
}

TEST(UnpackRawPixels, MatchesAnIndependentBitReaderOnArbitraryBytes) {
    // Lengths that end inside a group and inside a word, for every depth.
    for (int bpp = 1; bpp <= 16; bpp++) {
        for (size_t len : {size_t(0), size_t(1), size_t(5), size_t(31), size_t(64), size_t(301)}) {
            bytes src(len);
            // 151 is odd, so the byte values do not repeat within 256 positions and a word taken
            // from the wrong place is likely to show.
            for (size_t i = 0; i < len; i++) src[i] = uint8_t(i * 151 + bpp * 7 + 3);
            // For 5 bytes at 12 bits this is 40 / 12 + 3 = 6 samples. The 5 bytes count as three
            // words, or 48 bits, so samples 4 and 5 lie wholly past the source and must be 0. An
            // empty source gives three zeros.
            size_t n = len * 8 / bpp + 3;  // a few samples past the source
            EXPECT_EQ(unpack(src, n, bpp), reference_unpack(src, n, bpp)) << "bpp " << bpp << " len " << len;
        }
    }
}

TEST(UnpackRawPixels, RefusesDepthsOutsideOneToSixteen) {
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 0 and 17 are the nearest values outside the range; the extremes are there for arithmetic on
    // the depth that could overflow.
    for (int bpp : {0, -1, 17, 32, INT32_MIN, INT32_MAX}) {
        frame_headers r = record_for(bpp);
        std::vector<uint16_t> out(4, 0xAAAA);
        EXPECT_EQ(unpack_raw_pixels(&r, src, sizeof src, out.data(), 8), 0u) << bpp;
        EXPECT_TRUE(untouched(out)) << bpp;
    }
}

// ---- split order -----------------------------------------------------------

TEST(SplitOrder, PutsDecodedRowsAndColumnsBackInFrameOrder) {
    struct Case {
        const char* name;
        uint32_t x, y;
        std::vector<uint16_t> decoded;
        std::vector<uint16_t> frame;  // 0 where no decoded sample lands
    };
    // Decoded rows and columns hold the even places of the frame first, then the odd ones. In 4 x
    // 2 the row a b c d puts a, b into columns 0, 2 and c, d into 1, 3, which reads a c b d. In 4
    // x 4 the second decoded row, 5 to 8, becomes frame row 2.
    const Case cases[] = {
        {"4 x 2", 4, 2, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, {'a', 'c', 'b', 'd', 'e', 'g', 'f', 'h'}},
        {"4 x 4 quadrants", 4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {1, 3, 2, 4, 9, 11, 10, 12, 5, 7, 6, 8, 13, 15, 14, 16}},
        // Odd width: columns 0,1,2 go to 0,2,4 and 3,4 to 2,4 again (later wins); 1 and 3 stay.
        {"5 x 1", 5, 1, {1, 2, 3, 4, 5}, {1, 0, 4, 0, 5}},
        // Odd height: rows 0,1,2 go to 0,2,2; row 1 stays.
        {"1 x 3", 1, 3, {1, 2, 3}, {1, 0, 3}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> frame(c.frame.size(), 0);
        krx_split_order_to_frame(c.decoded.data(), c.decoded.size(), c.x, c.y, frame.data(), frame.size());
        EXPECT_EQ(frame, c.frame) << c.name;
    }
}

TEST(SplitOrder, InvertsTheWritersSplitForEvenAndOddSizes) {
    for (auto [w, h] : {std::pair{16, 8}, {6, 4}, {7, 5}, {9, 2}, {2, 9}, {1, 1}, {1920, 4}}) {
        std::vector<uint16_t> frame = test_frame(w, h, 14, uint32_t(w * 31 + h));
        std::vector<uint16_t> decoded = to_split_order(frame, w, h);
        // Starts at zero because with an odd side some places receive no sample, and the reference
        // has 0 there.
        std::vector<uint16_t> out(frame.size(), 0);
        krx_split_order_to_frame(decoded.data(), decoded.size(), w, h, out.data(), out.size());
        // Compared with the reference inverse and not with the frame itself: with an odd side two
        // decoded samples can land on one place, so the original can't be fully restored.
        EXPECT_EQ(out, from_split_order(decoded, w, h)) << w << " x " << h;
    }
}

TEST(SplitOrder, StaysInsideBothBuffers) {
    std::vector<uint16_t> decoded = to_split_order(test_frame(8, 6, 12, 5), 8, 6);
    std::vector<uint16_t> full(48, 0);
    krx_split_order_to_frame(decoded.data(), decoded.size(), 8, 6, full.data(), full.size());

    // Destination shorter than the frame: the prefix matches, nothing past it is written.
    std::vector<uint16_t> dst(21 + 1, 0x5555);
    // 21 samples end in the middle of the third row (2 * 8 + 5), so the limit has to hold inside a
    // row too. The one extra element behind them is the guard.
    krx_split_order_to_frame(decoded.data(), decoded.size(), 8, 6, dst.data(), 21);
    EXPECT_EQ(std::vector<uint16_t>(dst.begin(), dst.begin() + 21), std::vector<uint16_t>(full.begin(), full.begin() + 21));
    EXPECT_EQ(dst[21], 0x5555);

    // Fewer decoded samples than the frame: samples no source reaches keep their value.
    std::vector<uint16_t> partial(48, 0x5555);
    // 19 decoded samples are two whole rows of 8 and three samples of the third.
    krx_split_order_to_frame(decoded.data(), 19, 8, 6, partial.data(), partial.size());
    for (size_t i = 0; i < 48; i++) {
        size_t r = i / 8, c = i % 8;
        // The mapping backwards, from a frame place to its decoded sample; 3 and 4 are half the
        // height and half the width. Place 34 is row 4, column 2, and comes from sample 2 * 8 + 1
        // = 17, which is present. Place 9 is row 1, column 1, and comes from 3 * 8 + 4 = 28, which
        // is not, so it keeps 0x5555.
        size_t sr = r % 2 ? 3 + r / 2 : r / 2, sc = c % 2 ? 4 + c / 2 : c / 2;
        EXPECT_EQ(partial[i], sr * 8 + sc < 19 ? full[i] : 0x5555) << i;
    }
}

// ---- get_image_data: packed bits ------------------------------------------

TEST(GetImageData, PackedFrameAtEveryDepth) {
    for (int bpp = 1; bpp <= 16; bpp++) {
        std::vector<uint16_t> frame = test_frame(6, 3, bpp, uint32_t(bpp));
        // The gap runs through 0, 1 and 2 with the depth, so payloads also start at odd file
        // offsets.
        payload_file f(pack_bits(frame, bpp), 0, 6, 3, bpp, uint32_t(bpp % 3));
        std::vector<uint16_t> out;
        EXPECT_EQ(f.decode(out, frame.size()), frame.size() * 2) << bpp;
        EXPECT_EQ(out, frame) << bpp;
    }
}

TEST(GetImageData, PackedReadIsNotLimitedByThePayloadLength) {
    // The block holds half the frame; the rest is taken from the bytes that follow it.
    std::vector<uint16_t> frame = test_frame(8, 2, 16, 3);
    // 16 samples of 16 bits make 32 bytes: the first 16 go into the block, the other 16 behind it.
    bytes packed = pack_bits(frame, 16);
    bytes first(packed.begin(), packed.begin() + 16), rest(packed.begin() + 16, packed.end());
    payload_file f(first, 0, 8, 2, 16, 0, rest);
    std::vector<uint16_t> out;
    EXPECT_EQ(f.decode(out, frame.size()), 32u);
    EXPECT_EQ(out, frame);
}

TEST(GetImageData, PackedPayloadCutByTheEndOfFileDecodesAsZeros) {
    std::vector<uint16_t> frame = {0x3FFF, 0x1234, 0x0001, 0x2000};
    bytes packed = pack_bits(frame, 14);
    // 4 bytes are 32 bits: two samples use 28, and the third keeps its top 4 bits. The third is
    // 0x0001, whose single set bit was in the part cut off, so it decodes to 0 like the fourth.
    packed.resize(4);  // the first two samples and a part of the third
    payload_file f(packed, 0, 4, 1, 14);
    std::vector<uint16_t> out;
    EXPECT_EQ(f.decode(out, 4), 8u);
    EXPECT_EQ(out, (std::vector<uint16_t>{0x3FFF, 0x1234, 0x0000, 0x0000}));
}

// ---- get_image_data: LZMA --------------------------------------------------

TEST(GetImageData, LzmaFrameDecodes) {
    struct Case {
        const char* name;
        uint16_t video_class;
        bool end_mark;
        int bpp;
    };
    // 0x180 has the bits of both compressed layouts set, and LZMA must win.
    const Case cases[] = {
        {"without end mark", 0x80, false, 14},
        {"with end mark", 0x80, true, 12},
        {"0x180 is LZMA", 0x180, false, 10},
        {"other bits ignored", 0x80 | 0x1, false, 16},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> frame = test_frame(32, 8, c.bpp, 7);
        payload_file f(lzma_payload(pack_bits(frame, c.bpp), c.end_mark), c.video_class, 32, 8, c.bpp, 5);
        std::vector<uint16_t> out;
        uint64_t result = 0;
        EXPECT_EQ(decode_stderr(f, out, frame.size(), &result), "") << c.name;
        EXPECT_EQ(result, frame.size() * 2) << c.name;
        EXPECT_EQ(out, frame) << c.name;
    }
}

TEST(GetImageData, LzmaEarlyEndMarkLeavesAZeroTail) {
    std::vector<uint16_t> frame = test_frame(8, 2, 16, 9);
    // Ten samples, or 20 bytes, followed by an end mark. The stream ends cleanly there although 32
    // bytes are announced, so the decode succeeds and the remaining 6 samples are 0.
    bytes payload = lzma_payload(pack_bits(std::vector<uint16_t>(frame.begin(), frame.begin() + 10), 16), true);
    put_le32(payload.data(), 32);  // claims the whole frame
    payload_file f(payload, 0x80, 8, 2, 16);
    std::vector<uint16_t> out;
    EXPECT_EQ(f.decode(out, 16), 32u);
    std::vector<uint16_t> expected(frame.begin(), frame.begin() + 10);
    expected.resize(16, 0);
    EXPECT_EQ(out, expected);
}

TEST(GetImageData, LzmaFailuresLeaveTheFrameUntouched) {
    const std::vector<uint16_t> frame = test_frame(32, 8, 14, 11);
    const bytes good = lzma_payload(pack_bits(frame, 14));
    // Gives a changed copy of the good payload, so a case differs from a working one in a single
    // place.
    auto with = [&](auto change) {
        bytes p = good;
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        bytes payload;
        const char* message;
    };
    // A payload is a 4-byte unpacked size, 5 bytes of LZMA properties and then the stream. The
    // first property byte is at most 224 in valid data, so 225 is the smallest bad value. Byte 9
    // is the first of the stream, which must be 0 for the range decoder. 0x40000001 is one byte
    // over 1 GiB.
    const Case cases[] = {
        {"payload of 13 bytes", bytes(good.begin(), good.begin() + 13), "LZMA Failed!\n"},
        {"empty payload", bytes{}, "LZMA Failed!\n"},
        {"payload of 3 bytes", bytes{1, 2, 3}, "LZMA Failed!\n"},
        {"stream runs out before the unpacked size", bytes(good.begin(), good.end() - 40), "LZMA Failed!\n"},
        {"corrupt properties", with([](bytes& p) { p[4] = 225; }), "LZMA Failed!\n"},
        {"corrupt stream", with([](bytes& p) { p[9] = 0xFF; }), "LZMA Failed!\n"},
        {"unpacked size over 1 GiB", with([](bytes& p) { put_le32(p.data(), 0x40000001); }), "LZMA Failed!\n"},
        {"unpacked size 4 GiB - 1", with([](bytes& p) { put_le32(p.data(), 0xFFFFFFFF); }), "LZMA Failed!\n"},
    };
    for (const Case& c : cases) {
        payload_file f(c.payload, 0x80, 32, 8, 14);
        std::vector<uint16_t> out;
        uint64_t result = 1;
        EXPECT_EQ(decode_stderr(f, out, frame.size(), &result), c.message) << c.name;
        EXPECT_EQ(result, 0u) << c.name;
        EXPECT_TRUE(untouched(out)) << c.name;
    }
}

TEST(GetImageData, PayloadWithImpossibleLengthFailsSilently) {
    const bytes good = lzma_payload(pack_bits(test_frame(8, 2, 14, 1), 14));
    struct Case {
        const char* name;
        uint16_t video_class;
        uint32_t block_size;
        uint32_t payload_gap;
    };
    // What is left for the payload is the block size less the 32-byte head and the gap: 64 - 32 =
    // 32 is less than a gap of 40. In 32 bits, 32 + 0xFFFFFFFF would wrap to 31 and seem to fit
    // into 64. The packed layout is checked for its block size as well, although its read is not
    // limited by it.
    const Case cases[] = {
        {"LZMA gap past the block", 0x80, 64, 40},
        {"LZMA block size over 1 GiB", 0x80, 0x40000001, 0},
        {"LZMA block size below 16", 0x80, 15, 0},
        {"LZMA block size 0 (head never read)", 0x80, 0, 0},
        {"LJ92 gap past the block", 0x100, 64, 0xFFFFFFFF},
        {"LJ92 block size 4 GiB - 1", 0x100, 0xFFFFFFFF, 0},
        {"packed block size over 1 GiB", 0, 0x40000001, 0},
        {"packed block size below 16", 0, 15, 0},
    };
    for (const Case& c : cases) {
        payload_file f(good, c.video_class, 8, 2, 14);
        // Changed in the record after the file was written: the bytes on disk stay good, so the
        // failure comes from these numbers alone.
        f.record.vidf.head.block_size = c.block_size;
        f.record.vidf.payload_gap = c.payload_gap;
        std::vector<uint16_t> out;
        uint64_t result = 1;
        EXPECT_EQ(decode_stderr(f, out, 16, &result), "") << c.name;
        EXPECT_EQ(result, 0u) << c.name;
        EXPECT_TRUE(untouched(out)) << c.name;
    }
}

// ---- get_image_data: lossless JPEG ------------------------------------------

TEST(GetImageData, LosslessJpegFrameDecodesIntoFrameOrder) {
    // Width, height, precision and predictor. 7 by 5 brings in odd sides, where the result is the
    // reference inverse and not the original frame.
    for (auto [w, h, precision, predictor] : {std::tuple{16, 8, 14, 1}, {20, 6, 12, 6}, {7, 5, 16, 7}, {4, 2, 10, 4}}) {
        std::vector<uint16_t> frame = test_frame(w, h, precision, uint32_t(w + h));
        payload_file f(lj92_payload(frame, w, h, precision, predictor), 0x100, uint16_t(w), uint16_t(h), precision);
        std::vector<uint16_t> out(frame.size(), 0);  // odd sizes leave some samples unreached
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_image_data(&f.record, f.file, out.data(), out.size() * 2), frame.size() * 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << w << "x" << h;
        EXPECT_EQ(out, from_split_order(to_split_order(frame, w, h), w, h)) << w << "x" << h;
    }
}

TEST(GetImageData, LosslessJpegFourByTwoSplitOrder) {
    const std::vector<uint16_t> decoded = {10, 11, 12, 13, 20, 21, 22, 23};
    // The samples are encoded as they stand, without the writer's split, so the test fixes the
    // order by hand: 10 11 12 13 must come out as 10 12 11 13. The announced size is 4 * 2 samples
    // of 2 bytes, 16.
    bytes stream = lj92_encode(decoded.data(), 4, 2, 8, 1);
    payload_file f(lj92_payload_from_stream(16, stream), 0x100, 4, 2, 8);
    std::vector<uint16_t> out;
    EXPECT_EQ(f.decode(out, 8), 16u);
    EXPECT_EQ(out, (std::vector<uint16_t>{10, 12, 11, 13, 20, 22, 21, 23}));
}

TEST(GetImageData, LosslessJpegSizeMismatchIsReportedAndTolerated) {
    struct Case {
        uint32_t expected_size;
        const char* message;
    };
    // The real size is 20 * 20 * 2 = 800 bytes. The announced one is merely compared, so the frame
    // still decodes and 800 is returned.
    const Case cases[] = {
        {1000, "LJ92: non-critical internal error occurred: frame size mismatch (800 != 1000)\n"},
        // Compared in 64 bits, shown as %d shows it.
        {0xFFFFFFFF, "LJ92: non-critical internal error occurred: frame size mismatch (800 != -1)\n"},
    };
    std::vector<uint16_t> frame = test_frame(20, 20, 14, 4);
    for (const Case& c : cases) {
        bytes payload = lj92_payload(frame, 20, 20, 14);
        put_le32(payload.data(), c.expected_size);
        payload_file f(payload, 0x100, 20, 20, 14);
        std::vector<uint16_t> out;
        uint64_t result = 0;
        EXPECT_EQ(decode_stderr(f, out, 400, &result), c.message);
        EXPECT_EQ(result, 800u);
        EXPECT_EQ(out, frame);
    }
}

TEST(GetImageData, LosslessJpegFailuresAreReported) {
    const std::vector<uint16_t> frame = test_frame(64, 16, 12, 2);
    const bytes good = lj92_payload(frame, 64, 16, 12);
    struct Case {
        const char* name;
        bytes payload;
        std::string message;
    };
    // Two bytes are too few for the 4-byte size field. FF C4 is not the FF D8 that opens a JPEG,
    // so no picture size is known and 0 is compared with 64 * 16 * 2 = 2048. Cutting the good
    // payload in half keeps its frame header, so the sizes agree and the failure comes later, in
    // the scan.
    const Case cases[] = {
        {"payload shorter than 4 bytes", bytes{0x80, 0}, "get_image_data: LJ92: Failed (-1)\n"},
        {"no SOI: the open fails after the mismatch line", lj92_payload_from_stream(2048, bytes{0xFF, 0xC4, 0, 0}),
         "LJ92: non-critical internal error occurred: frame size mismatch (0 != 2048)\n"
         "get_image_data: LJ92: Failed (-1)\n"},
        {"stream cut in the scan", bytes(good.begin(), good.begin() + good.size() / 2),
         "get_image_data: LJ92: Failed (-1)\n"},
    };
    for (const Case& c : cases) {
        payload_file f(c.payload, 0x100, 64, 16, 12);
        std::vector<uint16_t> out;
        uint64_t result = 1;
        EXPECT_EQ(decode_stderr(f, out, frame.size(), &result), c.message) << c.name;
        EXPECT_EQ(result, 0u) << c.name;
        // Holds for the cut scan as well: rows that could be decoded before the cut must not reach
        // the frame.
        EXPECT_TRUE(untouched(out)) << c.name;
    }
}

// The payload with its frame header claiming x by y samples.
bytes claiming_image_size(bytes payload, uint16_t x, uint16_t y) {
    // Starts behind the 4-byte size field and looks for FF C3, the marker of a lossless frame
    // header. The marker is followed by a 2-byte length and a 1-byte precision, so the height is
    // at offsets 5 and 6 and the width at 7 and 8, high byte first.
    size_t sof = 4;
    while (sof + 1 < payload.size() && !(payload[sof] == 0xFF && payload[sof + 1] == 0xC3)) sof++;
    EXPECT_LT(sof + 8, payload.size());
    // EXPECT_LT records a failure but does not leave the function, so this return keeps the writes
    // below inside the payload.
    if (sof + 8 >= payload.size()) return payload;
    payload[sof + 5] = uint8_t(y >> 8);
    payload[sof + 6] = uint8_t(y);
    payload[sof + 7] = uint8_t(x >> 8);
    payload[sof + 8] = uint8_t(x);
    return payload;
}

TEST(GetImageData, LosslessJpegHugeImageIsRefusedWithoutAllocatingIt) {
    // A valid small stream whose frame header claims 65535 x 65535 samples (8 GiB).
    std::vector<uint16_t> frame = test_frame(16, 4, 12, 3);
    bytes payload = claiming_image_size(lj92_payload(frame, 16, 4, 12), 65535, 65535);
    payload_file f(payload, 0x100, 16, 4, 12);
    std::vector<uint16_t> out;
    uint64_t result = 1;
    const std::string err = decode_stderr(f, out, frame.size(), &result);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(untouched(out));
    // Either message will do, since the image may be refused by its size or by the allocation. The
    // text is searched and not compared whole, because the size field still says 16 * 4 * 2 = 128
    // and a mismatch line may come first.
    EXPECT_TRUE(err.find("get_image_data: LJ92: Failed (-1)\n") != std::string::npos ||
                err.find("LJ92 malloc failed!\n") != std::string::npos)
        << err;
}

#ifndef CORVEX_SANITIZER_BUILD  // the sanitizers reserve far more address space than any cap
TEST(GetImageDataDeathTest, LosslessJpegImageThatCannotBeAllocatedIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 32768 x 16384 samples: exactly 1 GiB, which the decoder accepts.
    bytes payload = claiming_image_size(lj92_payload(test_frame(16, 4, 12, 3), 16, 4, 12), 32768, 16384);
    // 32768 * 16384 * 2 bytes is 0x40000000. Announcing the same size avoids the mismatch line,
    // which the pattern below would not accept.
    put_le32(payload.data(), 0x40000000);
    // The statement runs in a child process, so the address-space cap ends with it. Its outcome
    // comes back as the exit code and the stderr text, which must be the one malloc line and
    // nothing else.
    EXPECT_EXIT(
        {
            bool failed = false;
            {  // the temp file goes before the exit
                payload_file f(payload, 0x100, 16, 4, 12);
                std::vector<uint16_t> out;
                corvex::test::cap_address_space();
                failed = f.decode(out, 64) == 0 && untouched(out);
            }
            std::exit(failed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^LJ92 malloc failed!\n$");
}
#endif

TEST(GetImageData, LosslessJpegImageLargerThanTheFrameStaysInsideIt) {
    // The record says 8 x 2 while the stream holds 16 x 4 (a later RAWI changed the size).
    std::vector<uint16_t> frame = test_frame(16, 4, 12, 8);
    payload_file f(lj92_payload(frame, 16, 4, 12), 0x100, 8, 2, 12);
    // One sample more than the 8 x 2 frame holds: the 64 decoded samples must stop before this
    // guard.
    std::vector<uint16_t> out(17, 0xAAAA);
    EXPECT_EQ(get_image_data(&f.record, f.file, out.data(), 16 * 2), 32u);
    EXPECT_EQ(out[16], 0xAAAA);
}

// ---- get_image_data: reading -------------------------------------------------

TEST(GetImageData, ReadErrorsAreReported) {
    temp_dir dir;
    FILE* d = fopen(dir.path().c_str(), "rb");  // reading a directory fails with EISDIR
    ASSERT_NE(d, nullptr);
    for (uint16_t video_class : {0x0, 0x80, 0x100}) {
        frame_headers r = record_for(14, 4, 1, video_class);
        // A believable size, so the call gets past the length check and as far as the read. With 0
        // it would fail without a message.
        r.vidf.head.block_size = 100;
        std::vector<uint16_t> out(4, 0xAAAA);
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_image_data(&r, d, out.data(), 8), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("get_image_data: fread error: ", 0), 0u);
        EXPECT_TRUE(untouched(out));
        // The error flag stays on the stream after a failed read; clearing it keeps one layout's
        // failure from showing up in the next.
        clearerr(d);
    }
    fclose(d);
}

TEST(GetImageData, FailedSeekIsAFailedRead) {
    payload_file f(pack_bits(test_frame(4, 1, 14, 1), 14), 0, 4, 1, 14);
    // The 32-byte head is added to the position. UINT64_MAX - 8 plus 32 wraps round to 23, a real
    // place in this file, so an unchecked sum would read wrong bytes and report success.
    for (uint64_t position : {uint64_t(INT64_MAX), UINT64_MAX - 8}) {
        f.record.position = position;
        std::vector<uint16_t> out;
        uint64_t result = 1;
        EXPECT_EQ(decode_stderr(f, out, 4, &result).rfind("get_image_data: fread error: ", 0), 0u);
        EXPECT_EQ(result, 0u);
        EXPECT_TRUE(untouched(out));
    }
}

TEST(GetImageData, PackedDepthOutsideOneToSixteenFails) {
    // 64 bytes are more than 8 samples need even at 17 bits (17 bytes), so a lack of data can't be
    // the reason for the failure.
    payload_file f(bytes(64, 0x5A), 0, 4, 2, 0);
    for (int bpp : {0, -5, 17, INT32_MAX}) {
        f.record.rawi.raw_info.bits_per_pixel = bpp;
        std::vector<uint16_t> out;
        EXPECT_EQ(f.decode(out, 8), 0u) << bpp;
        EXPECT_TRUE(untouched(out)) << bpp;
    }
}

TEST(GetImageData, LzmaDepthOutsideOneToSixteenFails) {
    // A valid stream whose unpacked bytes cannot become samples: a failure, not a success
    // that leaves the frame as it was.
    const std::vector<uint16_t> frame = test_frame(8, 2, 14, 6);
    // The record starts with the right depth of 14 and the loop then replaces it, so the stream
    // unpacks as usual and the failure belongs to the step from bytes to samples.
    payload_file f(lzma_payload(pack_bits(frame, 14)), 0x80, 8, 2, 14);
    for (int bpp : {0, -5, 17, INT32_MAX}) {
        f.record.rawi.raw_info.bits_per_pixel = bpp;
        std::vector<uint16_t> out;
        uint64_t result = 1;
        EXPECT_EQ(decode_stderr(f, out, frame.size(), &result), "") << bpp;
        EXPECT_EQ(result, 0u) << bpp;
        EXPECT_TRUE(untouched(out)) << bpp;
    }
}

TEST(GetImageData, FailedSeekIsAFailedReadForTheCompressedLayouts) {
    // An LZMA payload serves for the 0x100 case as well, because the seek fails before its content
    // matters.
    const bytes payload = lzma_payload(pack_bits(test_frame(4, 1, 14, 1), 14));
    for (uint16_t video_class : {0x80, 0x100}) {
        payload_file f(payload, video_class, 4, 1, 14);
        // Past INT64_MAX once the head and the gap are added: no such file position.
        f.record.position = uint64_t(INT64_MAX) - 16;
        std::vector<uint16_t> out;
        uint64_t result = 1;
        EXPECT_EQ(decode_stderr(f, out, 4, &result).rfind("get_image_data: fread error: ", 0), 0u) << video_class;
        EXPECT_EQ(result, 0u) << video_class;
        EXPECT_TRUE(untouched(out)) << video_class;
    }
}

// ---- whole clips -------------------------------------------------------------

TEST(GetImageData, ClipFramesRoundTripAtEveryDepthInEveryLayout) {
    for (payload_layout layout : {payload_layout::packed, payload_layout::lzma, payload_layout::lj92}) {
        for (int bpp = 1; bpp <= 16; bpp++) {
            temp_dir dir;
            simple_clip_options o;
            o.frames = 3;
            o.chunk_files = 1;
            // Even sides, so the split order loses nothing and the lossless-JPEG frames can be
            // compared with the originals directly.
            o.width = 10;
            o.height = 6;
            o.bpp = bpp;
            o.layout = layout;
            o.payload_gap = 3;
            simple_clip clip = make_simple_clip(dir.path(), "R001.KRX", o);
            uint32_t count = 0;
            FILE** files = load_chunks(clip.path.c_str(), &count);
            ASSERT_NE(files, nullptr);
            for (int f = 0; f < o.frames; f++) {
                frame_headers r;
                ASSERT_EQ(krx_get_frame_headers(clip.path.c_str(), f, &r), 1);
                // Checked before file_number is used as an index into files. The clip has one
                // chunk file, so its frames need the handle of the file they are in.
                ASSERT_LT(r.file_number, count);
                std::vector<uint16_t> out(size_t(o.width) * o.height, 0);
                EXPECT_EQ(get_image_data(&r, files[r.file_number], out.data(), out.size() * 2), out.size() * 2);
                EXPECT_EQ(out, clip.frames[f]) << "layout " << int(layout) << " bpp " << bpp << " frame " << f;
            }
            // load_chunks hands over open files, and they have to be closed again for each of the
            // 48 clips.
            close_chunks(files, count);
        }
    }
}

// ---- frames written whole --------------------------------------------------

// get_frame_samples into a buffer full of stale bytes gives what get_image_data
// gives into a zeroed one: for every layout and image shape, a lossless-JPEG
// image that does not cover the frame, and payloads that fail.
TEST(GetFrameSamples, WritesEveryByteOfAStaleBuffer) {
    struct Case {
        const char* what;
        bytes payload;
        uint16_t video_class, w, h;
        int bpp;
    };
    // The even frame goes through the split order without loss; the odd one leaves places that no
    // decoded sample reaches.
    const std::vector<uint16_t> even = test_frame(16, 8, 14, 3), odd = test_frame(7, 5, 16, 4);
    std::vector<Case> cases = {
        {"packed", frame_payload(payload_layout::packed, even, 16, 8, 14), 0, 16, 8, 14},
        {"lzma", frame_payload(payload_layout::lzma, even, 16, 8, 14), 0x80, 16, 8, 14},
        {"lossless jpeg", lj92_payload(even, 16, 8, 14, 6), 0x100, 16, 8, 14},
        {"lossless jpeg, odd sizes", lj92_payload(odd, 7, 5, 16, 7), 0x100, 7, 5, 16},
        {"lossless jpeg smaller than the frame", lj92_payload(even, 16, 6, 14), 0x100, 16, 8, 14},
        // As many samples as the frame, in another shape: an odd frame side is
        // no permutation, and the places it never reaches must not keep stale bytes.
        {"lossless jpeg of another shape, odd frame width", lj92_payload(odd, 5, 7, 16), 0x100, 7, 5, 16},
        {"lossless jpeg of another shape, odd frame height", lj92_payload(test_frame(10, 4, 14, 5), 10, 4, 14), 0x100, 8,
         5, 14},
        {"lossless jpeg cut in the scan", lj92_payload(even, 16, 8, 14), 0x100, 16, 8, 14},
        {"lzma that fails", bytes{1, 2, 3}, 0x80, 16, 8, 14},
    };
    // Index 7 is the case named "lossless jpeg cut in the scan". A case added above it moves it,
    // and this number has to follow.
    bytes& cut = cases[7].payload;
    cut.resize(cut.size() / 2);
    for (const Case& c : cases) {
        payload_file f(c.payload, c.video_class, c.w, c.h, c.bpp);
        const size_t n = size_t(c.w) * c.h;
        // Some cases print errors on purpose; the text is captured to keep the test output quiet
        // and is not checked.
        testing::internal::CaptureStderr();
        // A failed get_image_data leaves want at zero, so for failing payloads got must be cleared
        // too, not left at 0xBEEF.
        std::vector<uint16_t> want(n, 0), got(n, 0xBEEF);
        const uint64_t want_result = get_image_data(&f.record, f.file, want.data(), n * 2);
        EXPECT_EQ(get_frame_samples(&f.record, f.file, got.data(), n * 2), want_result) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, want) << c.what;
    }
}

TEST(GetFrameSamples, LosslessJpegFramesOfClipsMatchForEveryPredictor) {
    // 1 to 7 are the predictors that lossless JPEG defines for a single picture.
    for (int predictor = 1; predictor <= 7; predictor++) {
        for (auto [w, h] : {std::pair{64, 32}, {33, 9}}) {
            std::vector<uint16_t> frame = test_frame(w, h, 14, uint32_t(predictor));
            payload_file f(lj92_payload(frame, w, h, 14, predictor), 0x100, uint16_t(w), uint16_t(h), 14);
            // At 33 by 9 some places get no decoded sample. The reference has 0 there, so a
            // leftover 0x5555 would show.
            std::vector<uint16_t> out(frame.size(), 0x5555);
            EXPECT_EQ(get_frame_samples(&f.record, f.file, out.data(), out.size() * 2), frame.size() * 2);
            EXPECT_EQ(out, from_split_order(to_split_order(frame, w, h), w, h)) << predictor << " " << w;
        }
    }
}
