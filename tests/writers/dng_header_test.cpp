/*
 * Builds DNG headers from frame records and compares them with hand-written bytes, with
 * table-driven expectations and with what outside programs read. mark3_record supplies the base
 * record, a test changes some fields, build runs build_dng_header, and find_tag with words_at or
 * text_at takes the result apart. A build may clamp the active area in the record it is given, so
 * tests that depend on the recorded area start from a fresh one. The later tests add samples to
 * the header, write a file and let metadata readers and raw decoders confirm the tags and the
 * pixels.
 */
#include "writers/dng_header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/clip_writer.h"
#include "support/raw_readers.h"
#include "support/run_command.h"
#include "writers/camera_tables.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr auto le16 = corvex::byte_reader::le16;
constexpr auto le32 = corvex::byte_reader::le32;

// The field has 33 bytes and at most 32 are copied, so a terminator always remains. Clearing first
// also removes the rest of a longer name that was there before.
void set_name(char (&field)[33], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), size_t(32)));
}

// 5D Mark III, 1920 x 1080 in a 1916 x 1078 active area, 25 fps, frame 90061
// (3602.44 s after the recording started at 2016-03-05 14:07:09).
frame_headers mark3_record() {
    frame_headers h{};
    // Frame 90061 at 25 fps is 3602.44 s into the clip, given in microseconds from the RTCI
    // timestamp. The date text adds this difference to 14:07:09 and arrives at 15:07:11.
    h.vidf.head.timestamp = 5000000 + 3602440000ull;
    h.vidf.frame_number = 90061;
    h.krxi.fps_numerator = 25000;
    h.krxi.fps_denominator = 1000;
    h.rtci.head.timestamp = 5000000;
    h.rtci.tm_sec = 9;
    h.rtci.tm_min = 7;
    h.rtci.tm_hour = 14;
    h.rtci.tm_mday = 5;
    h.rtci.tm_mon = 2;
    h.rtci.tm_year = 116;
    set_name(h.idnt.camera_name, "Canon EOS 5D Mark III");
    h.rawi.width = 1920;
    h.rawi.height = 1080;
    raw_format& r = h.rawi.raw_info;
    r.black_level = 2048;
    r.white_level = 15000;
    r.crop_x = 8;
    r.crop_y = 4;
    r.active_top = 2;
    r.active_left = 4;
    // The area is 1920 - 4 = 1916 wide, under the 2000 at which the resolutions stop being scaled,
    // so tests built on this record see the factor 3 in the focal plane values.
    r.active_bottom = 1080;
    r.active_right = 1920;
    r.exposure_bias_num = -3;
    r.exposure_bias_den = 2;
    h.expo.iso = 800;
    h.expo.shutter_us = 20000;
    h.lens.focal_length = 50;
    h.lens.focus_distance = 3;
    h.lens.aperture = 280;
    set_name(h.lens.lens_name, "EF24-70mm f/2.8L USM");
    h.wbal.wb_mode = 6;
    h.wbal.gain_r = 2100;
    h.wbal.gain_g = 1024;
    h.wbal.gain_b = 1500;
    return h;
}

// Takes the record by reference because the build can change it. The buffer starts as 0xCD, so a
// byte the build fails to write differs from the zeros expected in unused space.
bytes build(frame_headers& h, double fps = 0, const char* reel = "/A001") {
    bytes out(DNG_HEADER_SIZE, 0xCD);
    EXPECT_EQ(build_dng_header(&h, out.data(), out.size(), fps, reel), DNG_HEADER_SIZE);
    return out;
}

// One 12-byte directory entry. `value` is the raw last word: the data itself if it fits in 4
// bytes, otherwise an offset into the header.
struct parsed_entry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0, value = 0;
    bool found = false;
};

// Scans the directory at `ifd` from its first entry. If the tag is absent, the result is all zeros
// with `found` false.
parsed_entry find_tag(const bytes& b, uint32_t ifd, uint16_t tag) {
    parsed_entry e;
    const uint16_t n = le16(&b[ifd]);
    for (uint16_t i = 0; i < n; i++) {
        const uint8_t* p = &b[ifd + 2 + 12 * i];
        if (le16(p) == tag) {
            e = parsed_entry{le16(p), le16(p + 2), le32(p + 4), le32(p + 8), true};
            break;
        }
    }
    return e;
}

std::vector<uint32_t> words_at(const bytes& b, uint32_t offset, int n) {
    std::vector<uint32_t> w;
    for (int i = 0; i < n; i++) w.push_back(le32(&b[offset + 4 * i]));
    return w;
}

// The count includes the terminator. Up to 4 bytes sit in the value word, lowest byte first, so
// EOS with count 4 is read from the word; a longer text is read at the offset without its last
// byte.
std::string text_at(const bytes& b, const parsed_entry& e) {
    if (e.count <= 4) {
        char t[5] = {};
        for (int i = 0; i < 4; i++) t[i] = char(e.value >> (8 * i));
        return std::string(t, strnlen(t, e.count));
    }
    return std::string(reinterpret_cast<const char*>(&b[e.value]), e.count - 1);
}

std::vector<uint8_t> time_code_of(const bytes& b) {
    parsed_entry e = find_tag(b, DNG_IFD0_OFFSET, 51043);
    // The eight bytes never fit in the entry, so its value is used as an offset.
    return std::vector<uint8_t>(b.begin() + e.value, b.begin() + e.value + 8);
}

// The expected header of mark3_record(), written out from the tag tables.
bytes golden_mark3() {
    bytes g(DNG_HEADER_SIZE, 0);
    auto p16 = [&](uint32_t off, uint16_t v) { g[off] = uint8_t(v); g[off + 1] = uint8_t(v >> 8); };
    auto p32 = [&](uint32_t off, uint32_t v) { for (int i = 0; i < 4; i++) g[off + i] = uint8_t(v >> (8 * i)); };
    // Takes 64-bit values so that one list can mix negative numbers and large unsigned ones; each
    // is reduced to its low 32 bits.
    auto words = [&](uint32_t off, std::initializer_list<int64_t> v) {
        for (int64_t x : v) { p32(off, uint32_t(x)); off += 4; }
    };
    // Copies the terminator too, as the counts in the entries include it.
    auto text = [&](uint32_t off, const char* t) { std::memcpy(&g[off], t, std::strlen(t) + 1); };
    auto over10000 = [&](uint32_t off, std::initializer_list<int32_t> v) {
        for (int32_t x : v) { p32(off, uint32_t(x)); p32(off + 4, 10000); off += 8; }
    };
    g[0] = 'I'; g[1] = 'I'; p16(2, 42); p32(4, 8);
    struct E { uint16_t tag, type; uint32_t count, value; };
    // The offsets follow from the order of the values. Canon takes 6 bytes from 632, so the model
    // starts at 638. Corvex takes 7 from 660, and one byte of padding moves the date to 668.
    // Values of up to 4 bytes stand in the entry itself, and two shorts are packed with the first
    // one low.
    const E ifd0[] = {
        {254, 4, 1, 0}, {256, 4, 1, 1920}, {257, 4, 1, 1080}, {258, 3, 1, 16}, {259, 3, 1, 1},
        {262, 3, 1, 32803}, {266, 3, 1, 1}, {271, 2, 6, 632}, {272, 2, 22, 638}, {273, 4, 1, 65536},
        {274, 3, 1, 1}, {277, 3, 1, 1}, {278, 3, 1, 1080}, {279, 4, 1, 4147200}, {284, 3, 1, 1},
        {305, 2, 7, 660}, {306, 2, 20, 668}, {33421, 3, 2, 0x00020002}, {33422, 1, 4, 0x02010100},
        {34665, 4, 1, 494}, {50706, 1, 4, 0x00000401}, {50708, 2, 22, 688}, {50714, 4, 1, 2048},
        {50717, 4, 1, 15000}, {50718, 5, 2, 710}, {50719, 3, 2, (4u << 16) | 8},
        {50720, 3, 2, (1078u << 16) | 1916}, {50721, 10, 9, 726}, {50722, 10, 9, 798},
        {50728, 5, 3, 870}, {50730, 10, 1, 894}, {50778, 3, 1, 17}, {50779, 3, 1, 21},
        {50829, 4, 4, 902}, {50964, 10, 9, 918}, {50965, 10, 9, 990}, {51043, 1, 8, 1062},
        {51044, 10, 1, 1070}, {51081, 2, 6, 1078}, {51109, 10, 1, 1084},
    };
    const E exif[] = {
        {33434, 5, 1, 1092}, {33437, 5, 1, 1100}, {34855, 3, 1, 800}, {34864, 3, 1, 3},
        {36864, 7, 4, 0x30333230}, {37382, 5, 1, 1108}, {37386, 5, 1, 1116}, {41486, 5, 1, 1124},
        {41487, 5, 1, 1132}, {41488, 3, 1, 2}, {42036, 2, 21, 1140},
    };
    auto ifd = [&](uint32_t off, const E* e, uint16_t n) {
        p16(off, n);
        for (uint16_t i = 0; i < n; i++) {
            // Entries are 12 bytes each after a 2-byte count. The 4-byte link to a next directory
            // stays zero from the initial fill.
            uint32_t o = off + 2 + 12 * i;
            p16(o, e[i].tag); p16(o + 2, e[i].type); p32(o + 4, e[i].count); p32(o + 8, e[i].value);
        }
    };
    // 8 + 2 + 40 x 12 + 4 = 494, where the second table begins; 494 + 2 + 11 x 12 + 4 = 632, where
    // the values begin. A new tag therefore shifts every offset after it.
    ifd(8, ifd0, 40);
    ifd(494, exif, 11);
    text(632, "Canon");
    text(638, "Canon EOS 5D Mark III");
    text(660, "Corvex");
    text(668, "2016:03:05 15:07:11");
    text(688, "Canon EOS 5D Mark III");
    words(710, {1, 1, 1, 1});
    over10000(726, {7234, -1413, -600, -3631, 11150, 2850, -382, 1335, 6437});
    over10000(798, {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668});
    // The neutral is each custom gain over 1024, in the order red, green, blue.
    words(870, {2100, 1024, 1024, 1024, 1500, 1024});
    words(894, {-3, 2});
    words(902, {2, 4, 1080, 1920});
    over10000(918, {7868, 92, 1683, 2291, 8615, -906, 27, -4752, 12976});
    over10000(990, {7637, 805, 1201, 2649, 9179, -1828, 137, -2456, 10570});
    // The word is stored low byte first, so the bytes read 11 02 00 01: frame, second, minute and
    // hour as decimal digits.
    words(1062, {0x01000211, 0});  // 01:00:02:11
    words(1070, {25000, 1000});
    text(1078, "/A001");
    words(1084, {0, 1});
    words(1092, {20, 1000});
    words(1100, {280, 100});
    words(1108, {3, 1});
    words(1116, {50, 1});
    // The recorded area is less than 2000 wide, so the denominators of the camera entry, 1461 and
    // 972, are tripled.
    words(1124, {5760000, 1461 * 3});
    words(1132, {3840000, 972 * 3});
    text(1140, "EF24-70mm f/2.8L USM");
    return g;
}

}  // namespace

TEST(DngHeader, Mark3HeaderMatchesGoldenBytes) {
    frame_headers h = mark3_record();
    bytes got = build(h);
    bytes want = golden_mark3();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        // Fatal on purpose: one shifted value changes much of what follows, and only the first
        // offset helps to find the cause.
        ASSERT_EQ(int(got[i]), int(want[i])) << "first difference at offset " << i;
    }
}

TEST(DngHeader, SecondBuildOfSameRecordIsIdentical) {
    frame_headers h = mark3_record();
    // The area of this record fits its frame, so the first build leaves the record as it was and
    // the second one starts from the same input.
    bytes first = build(h);
    bytes second = build(h);
    EXPECT_EQ(first, second);
}

TEST(DngHeader, CopiesOnlyTheBytesAskedFor) {
    struct Case {
        uint64_t size;
        uint64_t copied;
    };
    // The result is the smaller of the request and 65536; the last case asks for 1 MiB and still
    // gets one header.
    const Case cases[] = {{0, 0}, {1, 1}, {100, 100}, {65535, 65535}, {65536, 65536}, {1 << 20, 65536}};
    frame_headers h = mark3_record();
    bytes full = build(h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        bytes out(1 << 20, 0xAB);
        frame_headers r = mark3_record();
        EXPECT_EQ(build_dng_header(&r, out.data(), c.size, 0, "/A001"), c.copied);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.copied, full.begin()));
        if (c.copied < out.size()) {
            // The byte right after the copied part must keep its fill value.
            EXPECT_EQ(out[c.copied], 0xAB);
        }
    }
    // No buffer for the bytes asked for: nothing is built and the record keeps its
    // out-of-frame area, which a build would clamp.
    frame_headers r = mark3_record();
    r.rawi.raw_info.active_right = 7000;
    EXPECT_EQ(build_dng_header(&r, nullptr, 100, 0, "/A001"), 0u);
    EXPECT_EQ(r.rawi.raw_info.active_right, 7000);
    // A request for 0 bytes needs no buffer, so this call does build. It copies nothing, yet it
    // replaces the area that reached to 7000 by the 1920-wide frame.
    EXPECT_EQ(build_dng_header(&r, nullptr, 0, 0, "/A001"), 0u);
    EXPECT_EQ(r.rawi.raw_info.active_right, 1920);
}

TEST(DngHeader, SizesAreComputedIn64Bits) {
    frame_headers h{};
    h.rawi.width = 1920;
    h.rawi.height = 1080;
    EXPECT_EQ(dng_header_size(), 65536u);
    // Two bytes per sample whatever the record says: its bit depth is still zero here, and 1920 x
    // 1080 x 2 = 4147200.
    EXPECT_EQ(dng_image_size(&h), 4147200u);
    EXPECT_EQ(dng_file_size(&h), 4147200u + 65536u);
    h.rawi.width = 65535;
    h.rawi.height = 65535;
    // 65535 x 65535 x 2 needs more than 32 bits. The strip count below keeps 8589672450 -
    // 4294967296 = 4294705154.
    EXPECT_EQ(dng_image_size(&h), 8589672450ull);
    EXPECT_EQ(dng_file_size(&h), 8589672450ull + 65536);
    bytes b = build(h);
    // StripByteCounts is a LONG: it holds the low 32 bits.
    EXPECT_EQ(find_tag(b, DNG_IFD0_OFFSET, 279).value, uint32_t(8589672450ull));
}

TEST(DngHeader, TimeCodeBytes) {
    struct Case {
        const char* what;
        double rate;
        bool drop;
        uint64_t frame;
        std::vector<uint8_t> bytes;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Bytes are frame, second, minute and hour in decimal digits, and the other four stay zero.
    // 90061 = 3602 x 25 + 11 gives 11 02 00 01; the drop-frame bit adds 0x40 to the first byte,
    // making 0x51. A rate that is not finite and positive gives zeros.
    const Case cases[] = {
        {"25 fps, 01:00:02:11", 25.0, false, 90061, {0x11, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        {"25 fps with the drop-frame bit", 25.0, true, 90061, {0x51, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        {"29.97: seconds at the real rate", 30000.0 / 1001, true, 1000, {0x53, 0x33, 0x00, 0x00, 0, 0, 0, 0}},
        {"29.97 just before a minute", 30000.0 / 1001, true, 1798, {0x67, 0x59, 0x00, 0x00, 0, 0, 0, 0}},
        {"29.97 skips a second at the minute", 30000.0 / 1001, true, 1799, {0x40, 0x01, 0x01, 0x00, 0, 0, 0, 0}},
        {"23.976 override rate", 23976.0 / 1000, false, 1000, {0x09, 0x41, 0x00, 0x00, 0, 0, 0, 0}},
        {"frame 0", 25.0, false, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"rate 0", 0.0, true, 90061, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative rate", -25.0, false, 90061, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"NaN rate", nan, false, 90061, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"infinite rate", inf, false, 90061, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[8];
        dng_time_code(c.rate, c.drop, c.frame, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8), c.bytes);
    }
}

TEST(DngHeader, FrameRateAndTimeCodeFollowClipRateOrOverride) {
    struct Case {
        const char* what;
        uint32_t num, den;
        double fps_override;
        uint32_t frame;
        int32_t rate_num, rate_den;
        std::vector<uint8_t> time_code;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A usable override replaces the clip rate in both tags and is written in thousandths: 23.976
    // becomes 23976/1000, whose denominator leaves the drop-frame bit clear. An unusable one falls
    // back to the clip rate. A clip rate that is itself unusable is written as recorded, with a
    // zero time code.
    const Case cases[] = {
        {"25000/1000", 25000, 1000, 0, 90061, 25000, 1000, {0x11, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        // A denominator that is not a multiple of 10 sets the drop-frame bit, 25/1 included.
        {"25/1", 25, 1, 0, 90061, 25, 1, {0x51, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        {"30000/1001", 30000, 1001, 0, 1000, 30000, 1001, {0x53, 0x33, 0x00, 0x00, 0, 0, 0, 0}},
        {"override 23.976", 30000, 1001, 23.976, 1000, 23976, 1000, {0x09, 0x41, 0x00, 0x00, 0, 0, 0, 0}},
        {"override 50 on a 25/1 clip", 25, 1, 50.0, 100, 50000, 1000, {0x00, 0x02, 0x00, 0x00, 0, 0, 0, 0}},
        {"override 0", 25000, 1000, 0.0, 90061, 25000, 1000, {0x11, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        {"negative override", 25000, 1000, -30.0, 90061, 25000, 1000, {0x11, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        {"NaN override", 25000, 1000, nan, 90061, 25000, 1000, {0x11, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        {"infinite override", 25000, 1000, inf, 90061, 25000, 1000, {0x11, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        {"override too large for the rational", 25000, 1000, 1e300, 90061, 25000, 1000,
         {0x11, 0x02, 0x00, 0x01, 0, 0, 0, 0}},
        {"denominator 0", 25000, 0, 0, 90061, 25000, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"numerator 0", 0, 1000, 0, 90061, 0, 1000, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative rate", uint32_t(-25), 1, 0, 90061, -25, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame_headers h = mark3_record();
        h.krxi.fps_numerator = c.num;
        h.krxi.fps_denominator = c.den;
        h.vidf.frame_number = c.frame;
        bytes b = build(h, c.fps_override);
        parsed_entry rate = find_tag(b, DNG_IFD0_OFFSET, 51044);
        EXPECT_EQ(rate.type, DNG_SRATIONAL);
        // Read as signed because the tag is a signed rational; a stored uint32_t(-25) has to come
        // back as -25.
        EXPECT_EQ(int32_t(le32(&b[rate.value])), c.rate_num);
        EXPECT_EQ(int32_t(le32(&b[rate.value + 4])), c.rate_den);
        // Frame 100 at an override of 50 is 2 s exactly, hence 00 02. At the clip's own 25 fps it
        // would be 4 s, so the case shows which rate was used.
        EXPECT_EQ(time_code_of(b), c.time_code);
    }
}

TEST(DngHeader, BinningScalesResolutionsAndActiveAreaIsClamped) {
    struct Case {
        const char* what;
        uint16_t width, height;
        int32_t top, left, bottom, right;
        uint32_t x_den, y_den;  // entry: 1461, 972
        uint32_t scale_y_num, scale_y_den;
        int32_t out_top, out_left, out_bottom, out_right;
    };
    // Widths from 2000 up keep the entry's denominators. Below that x is tripled, and y is tripled
    // too, or multiplied by 5 with a scale of 5/3 when the area is wider than 2:1 and at most 720
    // high. An area that passes the frame is replaced whole: 2, 4, 1100, 1900 becomes 0, 0, 1080,
    // 1920, not just a shorter bottom edge.
    const Case cases[] = {
        {"area larger than the frame: clamp, no scaling", 1920, 1080, 0, 0, 2000, 7000, 1461, 972, 1, 1, 0, 0, 1080, 1920},
        {"wider than 2:1 and at most 720 high", 1280, 460, 0, 0, 460, 1280, 1461 * 3, 972 * 5, 5, 3, 0, 0, 460, 1280},
        {"exactly 720 high", 1800, 720, 0, 0, 720, 1800, 1461 * 3, 972 * 5, 5, 3, 0, 0, 720, 1800},
        {"721 high and narrow", 1800, 721, 0, 0, 721, 1800, 1461 * 3, 972 * 3, 1, 1, 0, 0, 721, 1800},
        {"exactly 2:1 is not wider", 1440, 720, 0, 0, 720, 1440, 1461 * 3, 972 * 3, 1, 1, 0, 0, 720, 1440},
        {"under 2000 wide", 1920, 1080, 0, 0, 1080, 1920, 1461 * 3, 972 * 3, 1, 1, 0, 0, 1080, 1920},
        {"full sensor", 5760, 3840, 0, 0, 3840, 5760, 1461, 972, 1, 1, 0, 0, 3840, 5760},
        {"zero height, positive width", 1920, 1080, 10, 0, 10, 1000, 1461 * 3, 972 * 5, 5, 3, 10, 0, 10, 1000},
        {"zero by zero", 1920, 1080, 0, 0, 0, 0, 1461 * 3, 972 * 3, 1, 1, 0, 0, 0, 0},
        {"too high only: clamp", 1920, 1080, 2, 4, 1100, 1900, 1461 * 3, 972 * 3, 1, 1, 0, 0, 1080, 1920},
        {"area fits exactly: kept", 1920, 1080, 28, 96, 1080, 1920, 1461 * 3, 972 * 3, 1, 1, 28, 96, 1080, 1920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame_headers h = mark3_record();
        h.rawi.width = c.width;
        h.rawi.height = c.height;
        raw_format& r = h.rawi.raw_info;
        r.active_top = c.top;
        r.active_left = c.left;
        r.active_bottom = c.bottom;
        r.active_right = c.right;
        bytes b = build(h);
        parsed_entry x = find_tag(b, DNG_EXIF_OFFSET, 41486);
        parsed_entry y = find_tag(b, DNG_EXIF_OFFSET, 41487);
        EXPECT_EQ(words_at(b, x.value, 2), (std::vector<uint32_t>{5760000, c.x_den}));
        EXPECT_EQ(words_at(b, y.value, 2), (std::vector<uint32_t>{3840000, c.y_den}));
        parsed_entry scale = find_tag(b, DNG_IFD0_OFFSET, 50718);
        // Two rationals, horizontal then vertical. The horizontal one stays 1/1, so skipped lines
        // are made up for by stretching the rows alone.
        EXPECT_EQ(words_at(b, scale.value, 4), (std::vector<uint32_t>{1, 1, c.scale_y_num, c.scale_y_den}));
        // `r` refers into the record passed to the build, so these lines check the change made to
        // the caller's data, and the following ones the same values in the header.
        EXPECT_EQ(r.active_top, c.out_top);
        EXPECT_EQ(r.active_left, c.out_left);
        EXPECT_EQ(r.active_bottom, c.out_bottom);
        EXPECT_EQ(r.active_right, c.out_right);
        parsed_entry area = find_tag(b, DNG_IFD0_OFFSET, 50829);
        EXPECT_EQ(words_at(b, area.value, 4),
                  (std::vector<uint32_t>{uint32_t(c.out_top), uint32_t(c.out_left), uint32_t(c.out_bottom),
                                         uint32_t(c.out_right)}));
        parsed_entry crop = find_tag(b, DNG_IFD0_OFFSET, 50720);
        // The crop size packs width in the low half and height in the high half. It follows from
        // the area after clamping, so it can't exceed the frame.
        EXPECT_EQ(crop.value & 0xFFFF, uint32_t(c.out_right - c.out_left));
        EXPECT_EQ(crop.value >> 16, uint32_t(c.out_bottom - c.out_top));
    }
}

TEST(DngHeader, BinningOfSecondBuildSeesTheClampedArea) {
    // The first build decides on the recorded area (7000 x 2000: no scaling) and
    // clamps it to the 1280 x 460 frame; the second build then scales.
    frame_headers h = mark3_record();
    h.rawi.width = 1280;
    h.rawi.height = 460;
    h.rawi.raw_info.active_top = 0;
    h.rawi.raw_info.active_left = 0;
    h.rawi.raw_info.active_bottom = 2000;
    h.rawi.raw_info.active_right = 7000;
    bytes first = build(h);
    bytes second = build(h);
    // The factor is the second word of the rational. After clamping, 1280 / 460 is about 2.8 and
    // the height is under 720, so the second build multiplies by 5. A record should therefore be
    // fresh for each frame.
    EXPECT_EQ(words_at(first, find_tag(first, DNG_EXIF_OFFSET, 41487).value, 2)[1], 972u);
    EXPECT_EQ(words_at(second, find_tag(second, DNG_EXIF_OFFSET, 41487).value, 2)[1], 972u * 5);
}

TEST(DngHeader, NamesInlineOrInTheValuesArea) {
    struct Case {
        std::string camera;
        std::string make;
        uint32_t make_count, model_count;
        bool make_inline, model_inline;
    };
    // The make is the camera name up to its first space, so a leading space gives an empty make.
    // Counts include the terminator: EOS needs 4 bytes and stays in the entry, Canon needs 6 and
    // goes to the values area.
    const Case cases[] = {
        {"Canon EOS 5D Mark III", "Canon", 6, 22, false, false},
        {"EOS", "EOS", 4, 4, true, true},
        {"ABC D", "ABC", 4, 6, true, false},
        {"Canon", "Canon", 6, 6, false, false},
        {" lead", "", 1, 6, true, false},
        {"", "", 1, 1, true, true},
        {std::string(32, 'x'), std::string(32, 'x'), 33, 33, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        frame_headers h = mark3_record();
        set_name(h.idnt.camera_name, c.camera);
        bytes b = build(h);
        parsed_entry make = find_tag(b, DNG_IFD0_OFFSET, 271);
        parsed_entry model = find_tag(b, DNG_IFD0_OFFSET, 272);
        parsed_entry unique = find_tag(b, DNG_IFD0_OFFSET, 50708);
        EXPECT_EQ(make.count, c.make_count);
        EXPECT_EQ(model.count, c.model_count);
        EXPECT_EQ(unique.count, c.model_count);
        EXPECT_EQ(text_at(b, make), c.make);
        EXPECT_EQ(text_at(b, model), c.camera);
        EXPECT_EQ(text_at(b, unique), c.camera);
        if (c.make_inline) {
            EXPECT_LT(make.count, 5u);
        } else {
            // The make is the first value written, so when it does not fit in the entry it stands
            // at the very start of the values area.
            EXPECT_EQ(make.value, DNG_VALUES_OFFSET);
        }
        if (!c.model_inline) {
            EXPECT_GE(model.value, DNG_VALUES_OFFSET);
        }
        // Every value offset is even.
        for (uint32_t ifd : {DNG_IFD0_OFFSET, DNG_EXIF_OFFSET}) {
            for (int i = 0; i < le16(&b[ifd]); i++) {
                const uint8_t* p = &b[ifd + 2 + 12 * i];
                uint32_t count = le32(p + 4);
                // The byte size by type decides whether the last word is data or an offset. Only
                // offsets must be even; an inline number may well be odd.
                uint32_t size = le16(p + 2) == DNG_SRATIONAL || le16(p + 2) == DNG_RATIONAL ? 8 * count
                                : le16(p + 2) == DNG_LONG                                  ? 4 * count
                                : le16(p + 2) == DNG_SHORT                                 ? 2 * count
                                                                                           : count;
                if (size > 4) {
                    EXPECT_EQ(le32(p + 8) % 2, 0u) << "tag " << le16(p);
                }
            }
        }
    }
}

TEST(DngHeader, MatricesFollowTheCameraWithEntryZeroFallback) {
    struct Case {
        std::string camera;
        const char* matrix_model;
        uint32_t focal_x_den;  // under 2000 wide: entry denominator x 3
    };
    // Names must match exactly, including case. The 500D has its own focal denominator, 894, but
    // takes the matrices of the first entry, so the two lookups fall back independently.
    const Case cases[] = {
        {"Canon EOS 7D", "Canon EOS 7D", 907 * 3},
        {"Canon EOS 500D", "Canon EOS 5D Mark III", 894 * 3},
        {"Unknown Cam", "Canon EOS 5D Mark III", 1461 * 3},
        {"canon eos 7d", "Canon EOS 5D Mark III", 1461 * 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        frame_headers h = mark3_record();
        set_name(h.idnt.camera_name, c.camera);
        bytes b = build(h);
        const camera_matrix_entry* m = find_camera_matrix(c.matrix_model);
        const srational* expected[4] = {m->color_matrix1, m->color_matrix2, m->forward_matrix1, m->forward_matrix2};
        const uint16_t tags[4] = {50721, 50722, 50964, 50965};
        for (int k = 0; k < 4; k++) {
            parsed_entry e = find_tag(b, DNG_IFD0_OFFSET, tags[k]);
            for (int i = 0; i < 9; i++) {
                // Each matrix is nine signed rationals of 8 bytes, so the numerator of element i
                // is at 8 * i and its denominator, always 10000, follows 4 bytes later.
                EXPECT_EQ(int32_t(le32(&b[e.value + 8 * i])), expected[k][i].num) << tags[k] << "[" << i << "]";
                EXPECT_EQ(int32_t(le32(&b[e.value + 8 * i + 4])), 10000);
            }
        }
        EXPECT_EQ(words_at(b, find_tag(b, DNG_EXIF_OFFSET, 41486).value, 2)[1], c.focal_x_den);
    }
}

TEST(DngHeader, ExifValues) {
    struct Case {
        const char* what;
        uint64_t shutter_us;
        uint32_t num, den;
    };
    // From 1000 us up the time is cut to whole milliseconds over 1000, so 1500 gives 1/1000.
    // Shorter times keep microseconds over 1000000, and 0 gives 0/1000. Only the low 32 bits
    // count: 0x100004E20 is read as 20000.
    const Case cases[] = {
        {"1/50 s in milliseconds", 20000, 20, 1000},
        {"1 ms", 1000, 1, 1000},
        {"1.5 ms truncated", 1500, 1, 1000},
        {"1/4000 s in microseconds", 250, 250, 1000000},
        {"999 us", 999, 999, 1000000},
        {"zero", 0, 0, 1000},
        {"high bits ignored", 0x100004E20ull, 20, 1000},
        {"30 s", 30000000, 30000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame_headers h = mark3_record();
        h.expo.shutter_us = c.shutter_us;
        bytes b = build(h);
        EXPECT_EQ(words_at(b, find_tag(b, DNG_EXIF_OFFSET, 33434).value, 2),
                  (std::vector<uint32_t>{c.num, c.den}));
    }
    frame_headers h = mark3_record();
    h.expo.iso = 0x12345;  // a 32-bit source fills the whole field
    bytes b = build(h);
    EXPECT_EQ(find_tag(b, DNG_EXIF_OFFSET, 34855).value, 0x12345u);
}

TEST(DngHeader, BaselineExposureWithZeroDenominatorIsZero) {
    frame_headers h = mark3_record();
    h.rawi.raw_info.exposure_bias_num = 5;
    h.rawi.raw_info.exposure_bias_den = 0;
    bytes b = build(h);
    // A recorded 5/0 is not a number, so the pair is replaced by 0/1 and readers see no
    // correction.
    EXPECT_EQ(words_at(b, find_tag(b, DNG_IFD0_OFFSET, 50730).value, 2), (std::vector<uint32_t>{0, 1}));
}

TEST(DngHeader, EmptyLensAndReelNamesAreCountOne) {
    frame_headers h = mark3_record();
    set_name(h.lens.lens_name, "");
    // A null reel name and an empty one must give the same entry: a single terminator, held in the
    // value word, with nothing added to the values area.
    for (const char* reel : {"", static_cast<const char*>(nullptr)}) {
        bytes b = build(h, 0, reel);
        for (auto [ifd, tag] : {std::pair<uint32_t, uint16_t>{DNG_IFD0_OFFSET, 51081}, {DNG_EXIF_OFFSET, 42036}}) {
            parsed_entry e = find_tag(b, ifd, tag);
            EXPECT_EQ(e.type, DNG_ASCII);
            EXPECT_EQ(e.count, 1u);
            EXPECT_EQ(e.value, 0u);
        }
    }
}

TEST(DngHeader, OverlongReelNameIsCutAndNothingPassesTheArea) {
    // The first two lengths fit and the last two exceed the header. In this record the reel name
    // starts at 1078 and 78 bytes follow it, which leaves 65536 - 1078 - 78 = 64380 bytes
    // including the terminator.
    for (size_t length : {size_t(4095), size_t(64000), size_t(70000), size_t(1) << 20}) {
        SCOPED_TRACE(length);
        std::string reel(length, 'r');
        frame_headers h = mark3_record();
        bytes b = build(h, 0, reel.c_str());
        parsed_entry e = find_tag(b, DNG_IFD0_OFFSET, 51081);
        EXPECT_LE(uint64_t(e.value) + e.count, DNG_HEADER_SIZE);
        // Even a name that was cut ends in a terminator that its count includes.
        EXPECT_EQ(b[e.value + e.count - 1], 0);
        // The values after the reel name are all still in place.
        parsed_entry offset = find_tag(b, DNG_IFD0_OFFSET, 51109);
        EXPECT_EQ(words_at(b, offset.value, 2), (std::vector<uint32_t>{0, 1}));
        parsed_entry lens = find_tag(b, DNG_EXIF_OFFSET, 42036);
        EXPECT_LE(uint64_t(lens.value) + lens.count, DNG_HEADER_SIZE);
        EXPECT_EQ(text_at(b, lens), "EF24-70mm f/2.8L USM");
        EXPECT_EQ(words_at(b, find_tag(b, DNG_EXIF_OFFSET, 41487).value, 2),
                  (std::vector<uint32_t>{3840000, 972 * 3}));
        if (length <= 64000) {
            EXPECT_EQ(e.count, length + 1);
        } else {
            // Cut to exactly the room left: the lens name then ends the area.
            EXPECT_LT(e.count, length + 1);
            // The lens name has 21 bytes with its terminator; the extra 1 is the padding byte that
            // brings the position back to an even number.
            EXPECT_EQ(lens.value + lens.count + 1, DNG_HEADER_SIZE);
        }
    }
}

TEST(DngHeader, DateTimeText) {
    struct Case {
        const char* what;
        uint16_t day, hour, min, sec;
        uint64_t elapsed_us;
        const char* text;
    };
    // Whole elapsed seconds are added to the recorded start and carried through minutes, hours and
    // days, but not into the month. 23:59:50 on day 31 plus 20 s gives day 32 at 00:00:10.
    const Case cases[] = {
        {"start of recording", 5, 14, 7, 9, 0, "2016:03:05 14:07:09"},
        {"partial second truncated", 5, 14, 7, 9, 1999999, "2016:03:05 14:07:10"},
        {"minute carry", 5, 14, 7, 55, 10000000, "2016:03:05 14:08:05"},
        {"past midnight: day 32, no month carry", 31, 23, 59, 50, 20000000, "2016:03:32 00:00:10"},
        {"two days later", 5, 14, 7, 9, 2ull * 86400 * 1000000, "2016:03:07 14:07:09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame_headers h = mark3_record();
        h.rtci.tm_mday = c.day;
        h.rtci.tm_hour = c.hour;
        h.rtci.tm_min = c.min;
        h.rtci.tm_sec = c.sec;
        h.vidf.head.timestamp = h.rtci.head.timestamp + c.elapsed_us;
        char text[DNG_DATETIME_CAPACITY];
        // The function returns the length without the terminator, while the tag's count further
        // down includes it: 19 characters, count 20.
        EXPECT_EQ(dng_datetime_text(&h, text), std::strlen(c.text));
        EXPECT_STREQ(text, c.text);
        bytes b = build(h);
        parsed_entry e = find_tag(b, DNG_IFD0_OFFSET, 306);
        EXPECT_EQ(e.count, 20u);
        EXPECT_EQ(text_at(b, e), c.text);
    }
    // Corrupt fields make a longer text; it is written whole with its own count.
    frame_headers h = mark3_record();
    h.rtci.tm_year = 65535;
    h.rtci.tm_mon = 65535;
    h.rtci.tm_mday = 65535;
    char text[DNG_DATETIME_CAPACITY];
    // The call that fills `text` is an argument of the constructor, so it has finished before the
    // characters are copied. 65535 + 1900 = 67435 and 65535 + 1 = 65536 make 26 characters, hence
    // the count of 27 below.
    EXPECT_EQ(std::string(text, dng_datetime_text(&h, text)), "67435:65536:65535 15:07:11");
    bytes b = build(h);
    EXPECT_EQ(find_tag(b, DNG_IFD0_OFFSET, 306).count, 27u);
}

TEST(DngHeader, ValueOperationsAdvanceThePosition) {
    bytes area_bytes(DNG_HEADER_SIZE, 0);
    dng_area a{area_bytes.data(), DNG_VALUES_OFFSET};
    uint32_t count = 0;
    // Three characters and a terminator fit in the value word, so the text itself is returned and
    // the position does not move. One more character makes 5 bytes, and the function returns an
    // offset instead.
    EXPECT_EQ(dng_put_ascii(a, "abc", 3, &count), uint32_t('a' | ('b' << 8) | ('c' << 16)));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(a.position, 632u);
    EXPECT_EQ(dng_put_ascii(a, "abcd", 4, &count), 632u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(a.position, 638u);  // 637 padded to even
    EXPECT_EQ(dng_put_ascii(a, "abcde", 5, &count), 638u);
    EXPECT_EQ(a.position, 644u);
    EXPECT_EQ(dng_put_rational(a, 7, 9), 644u);
    EXPECT_EQ(a.position, 652u);
    const uint32_t v[3] = {1, 2, 3};
    EXPECT_EQ(dng_put_longs(a, v, 3), 652u);
    EXPECT_EQ(a.position, 664u);
    // Frame 26 at 25 fps is one second and one frame, so the first two bytes are both 01.
    EXPECT_EQ(dng_put_time_code(a, 25, false, 26), 664u);
    EXPECT_EQ(a.position, 672u);
    EXPECT_EQ(area_bytes[664], 0x01);
    EXPECT_EQ(area_bytes[665], 0x01);
    const dng_entry e[2] = {{1, 3, 1, 5}, {2, 4, 1, 6}};
    // Returns the offset just past the table: the 2-byte count, two entries of 12 bytes and the
    // 4-byte link.
    EXPECT_EQ(dng_write_ifd(a, 8, e, 2), 8u + 2 + 24 + 4);
    EXPECT_EQ(to_bcd(59), 0x59);
    EXPECT_EQ(to_bcd(7), 0x07);
    // There is no range check: a tens part above 9 simply runs into the high digit, so callers
    // have to pass 0 to 99 for a proper result.
    EXPECT_EQ(to_bcd(123), 0xC3);  // (12 x 16 | 3) in 8 bits
}

TEST(DngHeader, ValueOperationsNeverWritePastTheArea) {
    bytes area_bytes(DNG_HEADER_SIZE + 16, 0xEE);  // guard bytes after the area
    // Leaves 6 bytes of room. The next three values need 8 bytes each, so they are skipped whole
    // and the position stays where it is.
    dng_area a{area_bytes.data(), DNG_HEADER_SIZE - 6};
    const uint32_t v[2] = {1, 2};
    dng_put_longs(a, v, 2);
    dng_put_rational(a, 1, 2);
    dng_put_time_code(a, 25, false, 1);
    EXPECT_EQ(a.position, DNG_HEADER_SIZE - 6);
    uint32_t count = 0;
    std::string text(100, 't');
    uint32_t off = dng_put_ascii(a, text.c_str(), text.size(), &count);
    EXPECT_EQ(off, DNG_HEADER_SIZE - 6);
    // Text is shortened and not skipped: 5 characters and the terminator fill the last 6 bytes.
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(area_bytes[DNG_HEADER_SIZE - 1], 0);
    EXPECT_EQ(a.position, DNG_HEADER_SIZE);
    dng_put_ascii(a, text.c_str(), text.size(), &count);
    // With no room left the text shrinks to a lone terminator, which fits in the entry and needs
    // no space in the area.
    EXPECT_EQ(count, 1u);
    for (size_t i = DNG_HEADER_SIZE; i < area_bytes.size(); i++) EXPECT_EQ(area_bytes[i], 0xEE) << i;
    const dng_entry e[1] = {{1, 3, 1, 5}};
    // A table of one entry needs 2 + 12 + 4 = 18 bytes and only 10 remain. Nothing is written, and
    // the unchanged offset tells the caller so.
    EXPECT_EQ(dng_write_ifd(a, DNG_HEADER_SIZE - 10, e, 1), DNG_HEADER_SIZE - 10);
}

// ---- independent readers ----------------------------------------------------

namespace {

using corvex::test::exif_tags;
using corvex::test::parse_pgm;
using corvex::test::pgm;
using corvex::test::run_command;
using corvex::test::shell_quote;

std::vector<uint16_t> sample_frame(int w, int h, uint32_t seed) {
    std::vector<uint16_t> s(size_t(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) s[size_t(y) * w + x] = uint16_t(2048 + (x * 97 + y * 31 + seed * 7) % 12000);
    return s;
}

// Header area followed by the samples, little-endian, as the read side serves it.
void write_dng(const std::string& path, frame_headers& h, const std::vector<uint16_t>& samples,
               double fps = 0, const char* reel = "/A001") {
    // The header comes first and fills exactly 65536 bytes, which is the strip offset written in
    // it. The samples must start right there.
    bytes file(DNG_HEADER_SIZE);
    ASSERT_EQ(build_dng_header(&h, file.data(), file.size(), fps, reel), DNG_HEADER_SIZE);
    // Ties the announced file size to the data about to be written, two bytes per sample; a wrong
    // width or height in a case stops here.
    ASSERT_EQ(dng_file_size(&h), DNG_HEADER_SIZE + 2 * samples.size());
    for (uint16_t v : samples) {
        file.push_back(uint8_t(v));
        file.push_back(uint8_t(v >> 8));
    }
    corvex::test::write_file(path, file);
}

// Reads numbers separated by white space up to the first text that is not one. Trailing words are
// dropped, so callers also check how many numbers they got.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    double d;
    while (in >> d) v.push_back(d);
    return v;
}

// Compares a list-valued tag number by number. The tolerance is relative, with 1e-12 added so that
// an expected 0 can still match. It returns nothing because the fatal assertions need a void
// function.
void expect_numbers(const std::map<std::string, std::string>& tags, const std::string& name,
                    const std::vector<double>& want, double rel = 1e-8) {
    auto it = tags.find(name);
    ASSERT_NE(it, tags.end()) << name << " not read";
    std::vector<double> got = numbers(it->second);
    ASSERT_EQ(got.size(), want.size()) << name << ": " << it->second;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(got[i], want[i], std::abs(want[i]) * rel + 1e-12) << name << "[" << i << "]: " << it->second;
}

std::vector<double> over10000(const srational* m) {
    std::vector<double> v;
    for (int i = 0; i < 9; i++) v.push_back(m[i].num / 10000.0);
    return v;
}

void require_tools() {
    // A missing tool is a failure here and not a skip, so these checks can't drop out unnoticed.
    for (const char* tool : {"exiftool", "dcraw", "unprocessed_raw"})
        ASSERT_TRUE(corvex::test::have_program(tool)) << tool << " missing: run scripts/install-deps.sh";
}

// One camera setup with the values the outside programs must report for it. The upper fields go
// into the record through record_of; those from `make` on are expectations and never reach the
// build.
struct ReaderCase {
    const char* what;
    std::string camera;
    uint16_t width, height;
    int32_t top, left, bottom, right;
    uint32_t wb_mode, kelvin, gain_r, gain_g, gain_b;
    uint32_t fps_num, fps_den;
    double fps_override;
    uint32_t frame_number;
    uint64_t shutter_us;
    int32_t bias_num, bias_den;
    // expectations
    const char* make;
    const char* matrix_model;
    std::vector<double> neutral;
    double frame_rate;
    const char* time_code;        // as exiftool prints it (no drop-frame mark)
    const char* time_code_bytes;  // the eight bytes in hex, drop-frame bit 0x40 included
    std::vector<double> default_scale;
    double focal_x, focal_y;
    double exposure_time;
    double baseline_exposure;
};

const std::vector<ReaderCase>& reader_cases() {
    // Modes 1 and 3 stand for fixed temperatures, mode 6 uses the recorded gains, and mode 9 takes
    // the kelvin field. The cases also cover a cropped area, line skipping with a rate override,
    // an unknown short name and an exposure bias with denominator 0.
    static const std::vector<ReaderCase> cases = {
        {"5D Mark III at 5500 K, 25 fps", "Canon EOS 5D Mark III", 64, 48, 0, 0, 48, 64, 1, 0, 0, 0, 0, 25000, 1000,
         0, 90061, 20000, -3, 2, "Canon", "Canon EOS 5D Mark III", {1e6 / 2083038, 1, 1e6 / 1571058}, 25,
         "01:00:02.11", "11.02.00.01.00.00.00.00", {1, 1}, 5760000.0 / (1461 * 3), 3840000.0 / (972 * 3), 0.02, -1.5},
        {"7D with custom gains, cropped area, 29.97 fps", "Canon EOS 7D", 320, 240, 2, 4, 238, 316, 6, 0, 2100, 1024,
         1500, 30000, 1001, 0, 1000, 33333, 1, 3, "Canon", "Canon EOS 7D", {2100.0 / 1024, 1, 1500.0 / 1024},
         30000.0 / 1001, "00:00:33.13", "53.33.00.00.00.00.00.00", {1, 1}, 5184000.0 / (907 * 3), 3456000.0 / (595 * 3), 0.033, 1.0 / 3},
        {"500D line-skipped 1280 x 460 at 3200 K, override 23.976", "Canon EOS 500D", 1280, 460, 0, 0, 460, 1280, 3,
         0, 0, 0, 0, 25, 1, 23.976, 1000, 40000, 0, 1, "Canon", "Canon EOS 5D Mark III",
         {1e6 / 1455835, 1, 1e6 / 2429454}, 23.976, "00:00:41.09", "09.41.00.00.00.00.00.00", {1, 5.0 / 3}, 4752000.0 / (894 * 3),
         3168000.0 / (593 * 5), 0.04, 0},
        {"short unknown name, 7000 K, 1/4000 s, 25/1", "EOS", 64, 48, 0, 0, 48, 64, 9, 7000, 0, 0, 0, 25, 1, 0, 90061,
         250, 7, 0, "EOS", "Canon EOS 5D Mark III", {1e6 / 2319980, 1, 1e6 / 1364585}, 25, "01:00:02.11", "51.02.00.01.00.00.00.00", {1, 1},
         5760000.0 / (1461 * 3), 3840000.0 / (972 * 3), 0.00025, 0},
    };
    return cases;
}

frame_headers record_of(const ReaderCase& c) {
    // Starts from the base record, so lens, ISO, levels and recording time are the same in all
    // cases and the tests can state them as constants.
    frame_headers h = mark3_record();
    set_name(h.idnt.camera_name, c.camera);
    h.rawi.width = c.width;
    h.rawi.height = c.height;
    raw_format& r = h.rawi.raw_info;
    // The crop origin is set to the corner of the active area, so the expected crop can be derived
    // from the same four edges.
    r.crop_x = c.left;
    r.crop_y = c.top;
    r.active_top = c.top;
    r.active_left = c.left;
    r.active_bottom = c.bottom;
    r.active_right = c.right;
    r.exposure_bias_num = c.bias_num;
    r.exposure_bias_den = c.bias_den;
    h.wbal.wb_mode = c.wb_mode;
    h.wbal.kelvin = c.kelvin;
    h.wbal.gain_r = c.gain_r;
    h.wbal.gain_g = c.gain_g;
    h.wbal.gain_b = c.gain_b;
    h.krxi.fps_numerator = c.fps_num;
    h.krxi.fps_denominator = c.fps_den;
    h.vidf.frame_number = c.frame_number;
    h.expo.shutter_us = c.shutter_us;
    return h;
}

// Writes the DNG of every reader case in turn, with its own samples, and hands it to `check`.
template <typename Check>
void for_each_reader_dng(uint32_t seed, Check check) {
    corvex::test::temp_dir dir;
    for (const ReaderCase& c : reader_cases()) {
        SCOPED_TRACE(c.what);
        frame_headers h = record_of(c);
        // The same name is used for each case, so a file is overwritten by the next. The growing
        // seed keeps a decoder output from an earlier case from passing for the current one.
        const std::string path = dir.file("frame.dng");
        const std::vector<uint16_t> samples = sample_frame(c.width, c.height, seed++);
        write_dng(path, h, samples, c.fps_override);
        check(c, path, samples, dir);
    }
}

}  // namespace

TEST(DngReaders, ExiftoolValidatesEveryCamera) {
    require_tools();
    for_each_reader_dng(1, [](const ReaderCase&, const std::string& path, auto&, auto&) {
        auto r = run_command("exiftool -validate -warning -error -a " + shell_quote(path), true);
        EXPECT_EQ(r.status, 0);
        // The exact text is required, so a single warning about any tag fails the case.
        EXPECT_EQ(r.output, "Validate                        : OK\n");
    });
}

TEST(DngReaders, ExiftoolReportsOnlyTheIntendedDay32Warning) {
    require_tools();
    corvex::test::temp_dir dir;
    frame_headers h = mark3_record();
    // A small frame keeps the file short. The area recorded for 1920 x 1080 no longer fits and is
    // replaced by the whole 64 x 48 frame during the build.
    h.rawi.width = 64;
    h.rawi.height = 48;
    h.rtci.tm_mday = 31;
    h.rtci.tm_hour = 23;
    h.rtci.tm_min = 59;
    h.rtci.tm_sec = 50;
    // 20 s after 23:59:50 passes midnight, which raises the day from 31 to 32.
    h.vidf.head.timestamp = h.rtci.head.timestamp + 20000000;
    std::string path = dir.file("day32.dng");
    write_dng(path, h, sample_frame(64, 48, 2));
    auto r = run_command("exiftool -validate -warning -error -a " + shell_quote(path), true);
    // The day is not carried into the month: 2016:03:32 is written on purpose.
    EXPECT_EQ(r.output,
              "Validate                        : 1 Warning (minor)\n"
              "Warning                         : [minor] Day out of range for EXIF:ModifyDate\n");
    EXPECT_EQ(exif_tags(path, true)["ModifyDate"], "2016:03:32 00:00:10");
}

TEST(DngReaders, ExiftoolReadsEveryTagAsRecorded) {
    require_tools();
    for_each_reader_dng(10, [](const ReaderCase& c, const std::string& path, auto&, auto&) {
        // The tags are read twice because time codes differ between the two forms: `n` gives the
        // raw bytes, with the drop-frame bit in 0x53, while `p` gives 00:00:33.13, where the bit
        // can't be seen.
        auto n = exif_tags(path, true);
        auto p = exif_tags(path, false);
        const camera_matrix_entry* m = find_camera_matrix(c.matrix_model);
        EXPECT_EQ(n["Make"], c.make);
        EXPECT_EQ(n["Model"], c.camera);
        EXPECT_EQ(n["UniqueCameraModel"], c.camera);
        EXPECT_EQ(n["Software"], "Corvex");
        EXPECT_EQ(n["DNGVersion"], "1 4 0 0");
        EXPECT_EQ(n["CFAPattern2"], "0 1 1 2");
        EXPECT_EQ(n["ImageWidth"], std::to_string(c.width));
        EXPECT_EQ(n["ImageHeight"], std::to_string(c.height));
        EXPECT_EQ(n["StripOffsets"], "65536");
        EXPECT_EQ(n["BlackLevel"], "2048");
        EXPECT_EQ(n["WhiteLevel"], "15000");
        EXPECT_EQ(n["ReelName"], "/A001");
        EXPECT_EQ(n["CalibrationIlluminant1"], "17");
        EXPECT_EQ(n["CalibrationIlluminant2"], "21");
        expect_numbers(n, "ColorMatrix1", over10000(m->color_matrix1));
        expect_numbers(n, "ColorMatrix2", over10000(m->color_matrix2));
        expect_numbers(n, "ForwardMatrix1", over10000(m->forward_matrix1));
        expect_numbers(n, "ForwardMatrix2", over10000(m->forward_matrix2));
        // A temperature neutral may differ by one in a denominator of about 2e6.
        expect_numbers(n, "AsShotNeutral", c.neutral, 1e-6);
        expect_numbers(n, "BaselineExposure", {c.baseline_exposure});
        expect_numbers(n, "BaselineExposureOffset", {0});
        // The active area lists rows first: top, left, bottom, right. The crop tags that follow
        // are ordered x then y, so left comes before top there.
        expect_numbers(n, "ActiveArea", {double(c.top), double(c.left), double(c.bottom), double(c.right)});
        expect_numbers(n, "DefaultCropOrigin", {double(c.left), double(c.top)});
        expect_numbers(n, "DefaultCropSize", {double(c.right - c.left), double(c.bottom - c.top)});
        expect_numbers(n, "DefaultScale", c.default_scale);
        expect_numbers(n, "FrameRate", {c.frame_rate});
        EXPECT_EQ(p["TimeCodes"], c.time_code);
        EXPECT_EQ(n["TimeCodes"], c.time_code_bytes);
        expect_numbers(n, "ExposureTime", {c.exposure_time});
        // The lens record stores 280 for f/2.8; the tag is 280/100.
        expect_numbers(n, "FNumber", {2.8});
        EXPECT_EQ(n["ISO"], "800");
        EXPECT_EQ(n["SensitivityType"], "3");
        EXPECT_EQ(n["ExifVersion"], "0230");
        expect_numbers(n, "SubjectDistance", {3});
        expect_numbers(n, "FocalLength", {50});
        expect_numbers(n, "FocalPlaneXResolution", {c.focal_x});
        expect_numbers(n, "FocalPlaneYResolution", {c.focal_y});
        EXPECT_EQ(n["FocalPlaneResolutionUnit"], "2");
        EXPECT_EQ(n["LensModel"], "EF24-70mm f/2.8L USM");
        EXPECT_EQ(n["ModifyDate"], "2016:03:05 15:07:11");
    });
}

TEST(DngReaders, RawDecodersReturnTheSamplesWritten) {
    require_tools();
    for_each_reader_dng(20, [](const ReaderCase& c, const std::string& path, const std::vector<uint16_t>& samples,
                               const corvex::test::temp_dir& dir) {
        // libraw: the whole raw frame, margins included.
        auto u = run_command("cd " + shell_quote(dir.path()) + " && unprocessed_raw -q frame.dng", true);
        ASSERT_EQ(u.status, 0) << u.output;
        pgm whole;
        ASSERT_TRUE(parse_pgm(run_command("cat " + shell_quote(path + ".pgm")).output, &whole));
        EXPECT_EQ(whole.width, c.width);
        EXPECT_EQ(whole.height, c.height);
        EXPECT_TRUE(whole.samples == samples);

        // dcraw: the active area.
        pgm active;
        // The options ask for the raw samples without scaling, as 16-bit values on standard
        // output. This decoder leaves out the margins, so the case with area 2, 4, 238, 316 yields
        // 312 x 236.
        ASSERT_TRUE(parse_pgm(run_command("dcraw -D -4 -c " + shell_quote(path)).output, &active));
        const int aw = c.right - c.left, ah = c.bottom - c.top;
        ASSERT_EQ(active.width, aw);
        ASSERT_EQ(active.height, ah);
        std::vector<uint16_t> crop;
        for (int y = c.top; y < c.bottom; y++)
            for (int x = c.left; x < c.right; x++) crop.push_back(samples[size_t(y) * c.width + x]);
        EXPECT_TRUE(active.samples == crop);
    });
}

TEST(DngReaders, DcrawCameraMultipliersAreTheInverseNeutral) {
    require_tools();
    for_each_reader_dng(30, [](const ReaderCase& c, const std::string& path, auto&, auto&) {
        std::string info = run_command("dcraw -i -v " + shell_quote(path)).output;
        EXPECT_NE(info.find("Camera: " + c.camera), std::string::npos) << info;
        EXPECT_NE(info.find("Filter pattern: RG/GB"), std::string::npos) << info;
        size_t at = info.find("Camera multipliers:");
        ASSERT_NE(at, std::string::npos) << info;
        // 19 is the length of the label just searched for; the numbers run from there to the end
        // of the line.
        std::vector<double> mul = numbers(info.substr(at + 19, info.find('\n', at) - at - 19));
        ASSERT_GE(mul.size(), 3u);
        // A neutral of 1e6 / 2083038 must come back as the multiplier 2.083038. The tolerance
        // allows for the decimals lost in the printed text and for one unit in the denominator.
        for (int k = 0; k < 3; k++) EXPECT_NEAR(mul[k], 1 / c.neutral[k], 2e-6) << k;
    });
}

TEST(DngReaders, FullDecodeCropsToTheActiveAreaAndStretchesByDefaultScale) {
    require_tools();
    ASSERT_TRUE(corvex::test::have_program("dcraw_emu")) << "dcraw_emu missing: run scripts/install-deps.sh";
    for_each_reader_dng(40, [](const ReaderCase& c, const std::string& path, auto&,
                               const corvex::test::temp_dir& dir) {
        // Both decoders demosaic with the matrices and the as-shot neutral, and turn
        // DefaultScale into a pixel aspect that stretches the rows.
        const int aw = c.right - c.left, ah = c.bottom - c.top;
        // Only the line-skipped case changes height: 460 x 5 / 3 = 766.7, rounded to 767. The
        // others have a scale of 1 and keep the height of the area.
        const int stretched = int(ah * (c.default_scale[1] / c.default_scale[0]) + 0.5);
        // The first program names its output after the input, while the second writes to standard
        // output and is redirected to a separate file, so neither overwrites the other.
        const std::string outputs[2] = {path + ".tiff", dir.file("dcraw.tiff")};
        auto lib = run_command("dcraw_emu -T -4 -w " + shell_quote(path), true);
        ASSERT_EQ(lib.status, 0) << lib.output;
        auto dc = run_command("dcraw -T -4 -w -c " + shell_quote(path) + " > " + shell_quote(outputs[1]), true);
        ASSERT_EQ(dc.status, 0) << dc.output;
        for (const std::string& tiff : outputs) {
            SCOPED_TRACE(tiff);
            auto t = exif_tags(tiff, true);
            EXPECT_EQ(t["ImageWidth"], std::to_string(aw));
            EXPECT_EQ(t["ImageHeight"], std::to_string(stretched));
            EXPECT_EQ(t["BitsPerSample"], "16 16 16");
        }
    });
}

TEST(DngHeader, ConcurrentBuildsGiveTheSameBytes) {
    // Producers on several file-system threads build headers at once.
    const bytes want = golden_mark3();
    std::vector<std::thread> threads;
    // Threads only count differences; the expectation runs once after the join. The counter is
    // atomic because all eight may raise it.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int k = 0; k < 50; k++) {
                // Each build has its own record and buffer, since a build may write to both. Only
                // `want` is shared, and it is read without being changed, so a mismatch would
                // point to state shared inside the builder.
                frame_headers h = mark3_record();
                bytes out(DNG_HEADER_SIZE);
                if (build_dng_header(&h, out.data(), out.size(), 0, "/A001") != DNG_HEADER_SIZE || out != want)
                    mismatches++;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}
