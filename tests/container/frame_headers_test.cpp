/*
 * Checks what krx_get_frame_headers puts into a record and onto stderr for one frame of a clip.
 * The builders make blocks with known values, clip_writer lays them out as files in a temporary
 * directory, and get() runs the call with stderr captured, so a test can compare result, message
 * and record together. Timestamps decide which blocks count for a frame, so their order matters
 * more than the order of the add calls. Two tests write an index by hand after write(), to point
 * entries at files and offsets they choose.
 */
#include "container/frame_headers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/clip_writer.h"

using namespace corvex::test;

namespace {

// 25000 / 1000 gives 25 frames per second. Fields not set here are zero from the braces.
krxi_block krxi(uint16_t video_class = 0, uint16_t file_number = 0) {
    krxi_block k{};
    k.clip_guid = 0xC11Bu;
    k.file_number = file_number;
    k.video_class = video_class;
    k.fps_numerator = 25000;
    k.fps_denominator = 1000;
    return k;
}

// The active area covers the whole w by h picture, with top and left at 0. white_level is 16383
// whatever bpp is, so it cannot tell two of these blocks apart; width, bpp and black_level can.
rawi_block rawi(uint64_t ts, uint16_t w, uint16_t h, int bpp = 14, int black = 2048) {
    rawi_block r{};
    r.head.timestamp = ts;
    r.width = w;
    r.height = h;
    r.raw_info.bits_per_pixel = bpp;
    r.raw_info.black_level = black;
    r.raw_info.white_level = 16383;
    r.raw_info.active_right = w;
    r.raw_info.active_bottom = h;
    r.raw_info.exposure_bias_num = 1;
    r.raw_info.exposure_bias_den = 2;
    return r;
}

idnt_block idnt(uint64_t ts) {
    idnt_block d{};
    d.head.timestamp = ts;
    std::strcpy(d.camera_name, "Canon EOS 5D Mark III");
    d.camera_model = 0x80000285;
    std::strcpy(d.camera_serial, "12345");
    return d;
}

wbal_block wbal(uint64_t ts, uint32_t kelvin) {
    wbal_block w{};
    w.head.timestamp = ts;
    w.wb_mode = 9;
    w.kelvin = kelvin;
    w.gain_r = 1;
    w.gain_g = 2;
    w.gain_b = 3;
    return w;
}

// The gap counts towards the block size: with a 16-byte payload the first test expects 32 + 4 + 16
// = 52.
vidf_block vidf(uint64_t ts, uint32_t frame_number) {
    vidf_block v{};
    v.head.timestamp = ts;
    v.frame_number = frame_number;
    v.pan_x = 8;
    v.pan_y = 2;
    v.payload_gap = 4;
    return v;
}

struct call {
    int result;
    std::string err;
};

// Capturing starts right before the call and ends right after it, so err holds just what that one
// call printed.
call get(const std::string& path, int frame, frame_headers* r) {
    testing::internal::CaptureStderr();
    int result = krx_get_frame_headers(path.c_str(), frame, r);
    return {result, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(FrameHeaders, GathersTheLatestBlocksBeforeTheFrame) {
    temp_dir dir;
    clip_writer w(dir.file("A001.KRX"));
    w.add_krxi(krxi(0x80));
    w.add_rawi(rawi(10, 16, 8));
    w.add_idnt(idnt(20));
    w.add_vidf(vidf(100, 7), bytes(16, 1));
    // The returned offset is where the block starts in its file, which is what position must hold
    // later.
    uint64_t second = w.add_vidf(vidf(200, 8), bytes(16, 2));
    w.write();

    frame_headers r;
    // Stale 0xAA bytes throughout: the zeros expected below for absent blocks can then come only
    // from the call itself.
    std::memset(&r, 0xAA, sizeof r);
    call c = get(w.main_path(), 1, &r);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(r.file_number, 0u);
    EXPECT_EQ(r.position, second);
    EXPECT_EQ(r.vidf.head.block_type, KRX_VIDF);
    EXPECT_EQ(r.vidf.head.block_size, 32u + 4 + 16);
    EXPECT_EQ(r.vidf.head.timestamp, 200u);
    EXPECT_EQ(r.vidf.frame_number, 8u);
    EXPECT_EQ(r.vidf.pan_x, 8);
    EXPECT_EQ(r.vidf.payload_gap, 4u);
    EXPECT_EQ(r.krxi.video_class, 0x80);
    EXPECT_EQ(r.krxi.fps_numerator, 25000u);
    EXPECT_EQ(r.rawi.width, 16);
    EXPECT_EQ(r.rawi.raw_info.bits_per_pixel, 14);
    EXPECT_EQ(r.rawi.raw_info.black_level, 2048);
    EXPECT_STREQ(r.idnt.camera_name, "Canon EOS 5D Mark III");
    EXPECT_EQ(r.idnt.camera_model, 0x80000285u);
    // No such block before the frame: those copies stay zero.
    EXPECT_EQ(r.rtci.head.block_type, 0u);
    EXPECT_EQ(r.rtci.head.timestamp, 0u);
    EXPECT_EQ(r.rtci.tm_year, 0);
    EXPECT_EQ(r.expo.head.block_type, 0u);
    EXPECT_EQ(r.expo.iso, 0u);
    EXPECT_EQ(r.expo.shutter_us, 0u);
    EXPECT_EQ(r.lens.head.block_type, 0u);
    EXPECT_EQ(r.lens.focal_length, 0);
    EXPECT_STREQ(r.lens.lens_name, "");
    EXPECT_EQ(r.wbal.head.block_type, 0u);
    EXPECT_EQ(r.wbal.kelvin, 0u);
    EXPECT_EQ(r.wbal.gain_b, 0u);
}

TEST(FrameHeaders, BlocksAfterTheFrameNeverReachIt) {
    temp_dir dir;
    clip_writer w(dir.file("A001.KRX"));
    w.add_krxi(krxi());
    w.add_wbal(wbal(5, 3200));
    w.add_wbal(wbal(6, 5600));  // two before the frame: the second one counts
    uint64_t frame0 = w.add_vidf(vidf(100, 0), bytes(8));
    w.add_rawi(rawi(150, 32, 4));
    w.add_wbal(wbal(160, 7000));
    w.add_vidf(vidf(200, 1), bytes(8));
    w.write();

    struct Case {
        int frame;
        int result;
        std::string err;
        uint32_t kelvin;
        uint16_t width;
    };
    const std::string no_rawi = w.main_path() + ": Error reading frame headers: no rawi block was found\n";
    const Case cases[] = {
        {0, 0, no_rawi, 5600, 0},
        {1, 1, "", 7000, 32},
    };
    // Frame 0 fails for want of a RAWI, yet its record is filled: 5600 is from the block at 6, not
    // 3200 from 5 or 7000 from 160. r is not initialised here, so the width of 0 has to be written
    // by the call.
    for (const Case& k : cases) {
        frame_headers r;
        call c = get(w.main_path(), k.frame, &r);
        EXPECT_EQ(c.result, k.result) << k.frame;
        EXPECT_EQ(c.err, k.err) << k.frame;
        EXPECT_EQ(r.wbal.kelvin, k.kelvin) << k.frame;
        EXPECT_EQ(r.rawi.width, k.width) << k.frame;
        if (k.frame == 0) {
            EXPECT_EQ(r.position, frame0);  // the location is kept without a RAWI
        }
    }
}

TEST(FrameHeaders, ShortBlockFillsOnlyTheStartOfItsCopy) {
    temp_dir dir;
    clip_writer w(dir.file("A001.KRX"));
    w.add_krxi(krxi());
    w.add_rawi(rawi(10, 16, 8, 14, 2048));
    rawi_block shorter = rawi(20, 64, 32, 12, 512);
    // Lies past the 60 bytes set below, so a 99 in the result would mean that more than the
    // block's stated size was copied.
    shorter.raw_info.active_top = 99;
    shorter.head.block_size = 60;  // ends inside crop_y: the active area and bias stay from the first
    w.add_rawi(shorter);
    w.add_vidf(vidf(100, 0), bytes(8));
    w.write();

    frame_headers r;
    call c = get(w.main_path(), 0, &r);
    EXPECT_EQ(c.result, 1);  // a short RAWI read whole still counts
    // The head is inside the 60 bytes, so the copy carries the shorter block's size next to tail
    // fields of the first block.
    EXPECT_EQ(r.rawi.head.block_size, 60u);
    EXPECT_EQ(r.rawi.width, 64);
    EXPECT_EQ(r.rawi.raw_info.bits_per_pixel, 12);
    EXPECT_EQ(r.rawi.raw_info.black_level, 512);
    EXPECT_EQ(r.rawi.raw_info.active_top, 0);      // the first block's value
    EXPECT_EQ(r.rawi.raw_info.active_right, 16);   // the first block's value
    EXPECT_EQ(r.rawi.raw_info.exposure_bias_den, 2);
}

// A RAWI block whose file ends 50 bytes into it (inside black_level): the 50 bytes
// it delivers land in the copy, byte by byte, but it is no raw format of its own.
TEST(FrameHeaders, RawFormatCutByTheEndOfItsFileFillsTheCopyButIsNotRead) {
    for (bool full_one_first : {false, true}) {
        temp_dir dir;
        clip_writer w(dir.file("A001.KRX"));
        w.add_krxi(krxi());
        if (full_one_first) {
            // Little-endian bytes 22 22 11 11. The cut block delivers just its first two bytes, 44
            // 44, which leaves 44 44 11 11, or 0x11114444. Over a zeroed copy the same two bytes
            // give 0x4444.
            rawi_block first = rawi(10, 16, 8, 14, 0x11112222);
            w.add_rawi(first);
        }
        w.add_vidf(vidf(100, 7), bytes(8));
        // The next RAWI goes into file 1, after the frame was added, but its timestamp 50 is
        // before the frame's 100, so it belongs to the frame's headers.
        w.file(1).add_krxi(krxi(0, 1));
        w.add_rawi(rawi(50, 64, 32, 12, 0x33334444));
        // Keeps the KRXI and the first 50 bytes of the RAWI, whose head still states the full
        // RAWI_SIZE.
        w.data(1).resize(KRXI_SIZE + 50);
        w.write();

        frame_headers r;
        call c = get(w.main_path(), 0, &r);
        EXPECT_EQ(r.rawi.head.block_size, RAWI_SIZE) << full_one_first;
        EXPECT_EQ(r.rawi.width, 64) << full_one_first;
        EXPECT_EQ(r.rawi.raw_info.bits_per_pixel, 12) << full_one_first;
        if (full_one_first) {
            EXPECT_EQ(c.result, 1);
            EXPECT_EQ(c.err, "");
            EXPECT_EQ(uint32_t(r.rawi.raw_info.black_level), 0x11114444u);  // low half from the cut block
            EXPECT_EQ(r.rawi.raw_info.white_level, 16383);
            // The first block's 16; the cut block says 64, but that value lies past its 50 bytes.
            EXPECT_EQ(r.rawi.raw_info.active_right, 16);
        } else {
            EXPECT_EQ(c.result, 0);
            EXPECT_EQ(c.err, w.main_path() + ": Error reading frame headers: no rawi block was found\n");
            EXPECT_EQ(uint32_t(r.rawi.raw_info.black_level), 0x4444u);
            // rawi() sets 16383, so 0 shows that nothing past the cut reached the copy.
            EXPECT_EQ(r.rawi.raw_info.white_level, 0);
            EXPECT_EQ(r.vidf.frame_number, 7u);
        }
    }
}

TEST(FrameHeaders, MissingFramesGiveOnlyTheNotFoundLine) {
    temp_dir dir;
    simple_clip clip = make_simple_clip(dir.path(), "M001.KRX", 3, 16, 8, 14);
    // The three frames are numbered 0 to 2, so 3 is the first one past the end.
    for (int frame : {-1, 3, 1000, INT32_MIN}) {
        frame_headers r;
        call c = get(clip.path, frame, &r);
        EXPECT_EQ(c.result, 0) << frame;
        EXPECT_EQ(c.err, clip.path + ": Error reading frame headers: vidf block for frame " + std::to_string(frame) +
                             " was not found\n")
            << frame;
    }
}

TEST(FrameHeaders, UnopenableMainFileLeavesTheRecordUntouched) {
    temp_dir dir;
    frame_headers r, before;
    // A known pattern, so that a cleared or half-filled record shows in the byte comparison at the
    // end.
    std::memset(&r, 0xAA, sizeof r);
    std::memcpy(&before, &r, sizeof r);
    const std::string path = dir.file("NONE.KRX");
    call c = get(path, 0, &r);
    EXPECT_EQ(c.result, 0);
    // rfind from position 0 is a starts-with check; the system's own error text after the prefix
    // is left open.
    EXPECT_EQ(c.err.rfind("load_chunks: fopen('" + path + "') error: ", 0), 0u) << c.err;
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
}

TEST(FrameHeaders, EntriesOfFilesBeyondTheSetArePassedOver) {
    temp_dir dir;
    clip_writer w(dir.file("A001.KRX"));
    uint64_t k = w.add_krxi(krxi());
    uint64_t raw = w.add_rawi(rawi(10, 16, 8));
    uint64_t v = w.add_vidf(vidf(100, 42), bytes(8));
    w.write();
    // An entry holds file, type and offset, and type 1 marks a frame. If {5, 1, v} were counted,
    // it would be frame 0 and {0, 1, v} would be frame 1; with it passed over, {0, 1, v} is frame
    // 0 and there is no frame 1.
    write_index_file(w.main_path(), {{0, 0, k}, {0, 0, raw}, {5, 1, v}, {5, 0, raw}, {0, 1, v}});

    frame_headers r;
    call c = get(w.main_path(), 0, &r);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(r.file_number, 0u);
    EXPECT_EQ(r.vidf.frame_number, 42u);
    EXPECT_EQ(get(w.main_path(), 1, &r).result, 0);  // the file-5 entry was not counted
}

TEST(FrameHeaders, FramesInChunkFilesCarryTheirFileNumber) {
    temp_dir dir;
    simple_clip_options o;
    o.frames = 6;
    // Two chunk files besides the main one, so file numbers run from 0 to 2.
    o.chunk_files = 2;
    simple_clip clip = make_simple_clip(dir.path(), "C001.KRX", o);
    std::vector<uint32_t> files;
    for (int f = 0; f < 6; f++) {
        frame_headers r;
        ASSERT_EQ(get(clip.path, f, &r).result, 1) << f;
        EXPECT_EQ(r.vidf.head.timestamp, clip.frame_timestamps[f]) << f;
        files.push_back(r.file_number);
    }
    EXPECT_EQ(files.front(), 0u);
    EXPECT_EQ(files.back(), 2u);
}

TEST(FrameHeaders, ReadErrorIsReportedForEveryLaterEntryOfThatFile) {
    temp_dir dir;
    clip_writer w(dir.file("A001.KRX"));
    uint64_t k = w.add_krxi(krxi());
    uint64_t raw = w.add_rawi(rawi(10, 16, 8));
    uint64_t v = w.add_vidf(vidf(100, 0), bytes(8));
    w.write();
    // The first chunk file is a directory: it opens, but every read of it fails.
    ASSERT_EQ(mkdir(chunk_path(w.main_path(), 1).c_str(), 0755), 0);
    // Both entries of file 1 come before the frame, so two failed reads are expected. The KRXI,
    // RAWI and VIDF in file 0 are still read, which is why the call succeeds in spite of the
    // messages.
    write_index_file(w.main_path(), {{0, 0, k}, {1, 0, 0}, {0, 0, raw}, {1, 2, 64}, {0, 1, v}});

    frame_headers r;
    call c = get(w.main_path(), 0, &r);
    EXPECT_EQ(c.result, 1);
    const std::string prefix = w.main_path() + ": krx_get_frame_headers: fread error: ";
    size_t first = c.err.find(prefix), second = c.err.find(prefix, first + 1);
    EXPECT_EQ(first, 0u) << c.err;
    EXPECT_NE(second, std::string::npos) << c.err;  // the audio entry of that file reports it again
    EXPECT_EQ(c.err.find(prefix, second + 1), std::string::npos) << c.err;
}
