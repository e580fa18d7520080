/*
 * Builds small synthetic clips on disk, reads them back as WAV files and checks the size, the
 * header bytes, the samples and the failure answers. make_audio_clip writes the blocks and returns
 * the joined audio payloads beside the path, so a test can compare what wav_read serves with what
 * was recorded. The served file is a 1690-byte header followed by audio, and its length comes from
 * the video length and byte rate, not from the audio found. The state of a clip outlives a single
 * read, so some tests count descriptors, race threads or call wav_free_all.
 */
#include "writers/clip_wav.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "container/clip_index.h"
#include "support/clip_writer.h"
#include "support/operations_helper.h"
#include "support/run_command.h"

using namespace corvex::test;

namespace {

// 16-bit stereo at 48 kHz: 192 000 bytes per second.
wavi_block stereo16() {
    // Value-initialised, so a field not named below is zero. The byte rate must agree with the
    // other fields: 48000 samples x 2 channels x 2 bytes = 192000. Expected file sizes in the
    // tests are computed from it.
    wavi_block w{};
    w.channels = 2;
    w.sample_rate = 48000;
    w.bytes_per_second = 192000;
    w.bits_per_sample = 16;
    return w;
}

// Depth and byte rate have to change together: 48000 x 2 channels x 3 bytes = 288000. A sample
// frame is then 6 bytes, which makes rounding visible where 4-byte frames would hide it.
wavi_block stereo24() {
    wavi_block w = stereo16();
    w.bits_per_sample = 24;
    w.bytes_per_second = 288000;
    return w;
}

// A written clip and its expected sound. `path` names the main file only; `audio` holds the
// payloads of all frames in order, across chunk files, without header or zero padding.
struct audio_clip {
    std::string path;
    bytes audio;
};

// KRXI (audio), RTCI, IDNT, WAVI, then `frames` VIDF blocks with one AUDF each;
// frames are split over the main file and `chunks` chunk files.
audio_clip make_audio_clip(const temp_dir& dir, const std::string& name, int frames, size_t audio_per_frame,
                           wavi_block wavi, int chunks = 0, uint32_t fps_num = 25000, uint32_t fps_den = 1000) {
    clip_writer w(dir.file(name));
    // The fields set here are copied into the header of each chunk file further down, so the set
    // shares one guid, audio class and frame rate. `fps_num` of 0 is allowed and gives a clip
    // whose length can't be computed.
    krxi_block k{};
    k.clip_guid = 77;
    k.audio_class = 1;
    k.fps_numerator = fps_num;
    k.fps_denominator = fps_den;
    w.add_krxi(k);
    rawi_block r{};
    r.width = 8;
    r.height = 4;
    r.raw_info.bits_per_pixel = 16;
    w.add_rawi(r);
    rtci_block t{};
    t.head.timestamp = 1;
    // Calendar fields follow the C `tm` convention: month 2 is March and year 116 is 2016. The
    // header tests therefore expect 2016:03:05 and 14:07:09.
    t.tm_sec = 9; t.tm_min = 7; t.tm_hour = 14; t.tm_mday = 5; t.tm_mon = 2; t.tm_year = 116;
    w.add_rtci(t);
    idnt_block id{};
    std::strcpy(id.camera_name, "Canon EOS 5D Mark III");
    id.camera_model = 1157;
    std::strcpy(id.camera_serial, "123456789AB");
    w.add_idnt(id);
    wavi.head.timestamp = 2;
    w.add_wavi(wavi);
    audio_clip c{w.main_path(), {}};
    // 32 samples fill the 8 x 4 frame declared in the RAWI block. The picture content is constant
    // because the tests look at the sound alone.
    std::vector<uint16_t> samples(32, 100);
    for (int f = 0; f < frames; f++) {
        // Spreads the frames evenly in recording order: with 30 frames and 2 chunks, f * 3 / 30
        // puts frames 0-9 in the main file, 10-19 in file 1 and 20-29 in file 2. `frames` must be
        // at least chunks + 1, or some file numbers never come up.
        int file = chunks ? f * (chunks + 1) / frames : 0;
        if (file != w.current_file()) {
            w.file(file);
            krxi_block ck = k;
            // The chunk header differs from the main one by its file number alone.
            ck.file_number = uint16_t(file);
            w.add_krxi(ck);
        }
        // Frames are stamped 40000 apart whatever rate the clip declares, and each audio block
        // follows its picture by 1. Timestamps thus rise through the whole set, while the expected
        // length rests on frame count and declared rate.
        w.add_vidf_packed(1000 + 40000 * uint64_t(f), samples, 16);
        bytes pcm(audio_per_frame);
        // The pattern depends on the position in the joined stream, so a lost, repeated or swapped
        // block shows up in a comparison. With 1000 bytes per frame, frame 0 starts with 0 and
        // frame 1 with (1000 + 1) mod 256 = 233.
        for (size_t i = 0; i < pcm.size(); i++) pcm[i] = uint8_t(c.audio.size() + i * 7 + f);
        w.add_audf(1001 + 40000 * uint64_t(f), pcm, uint32_t(f % 3));
        // Appended only after the payload is filled, since the pattern above uses the current size
        // as the start offset of this frame.
        c.audio.insert(c.audio.end(), pcm.begin(), pcm.end());
    }
    w.write();
    return c;
}

// Reads the file front to back in calls of `piece` bytes and joins the results. A call must return
// a full piece except at the end, where it returns the remainder; with 40090 bytes and pieces of
// 4096, the tenth call gives 3226.
bytes read_all(const std::string& path, uint64_t total, size_t piece) {
    bytes out;
    for (uint64_t pos = 0; pos < total; pos += piece) {
        // Prefilled with a non-zero byte, so a position the reader counts but leaves unwritten
        // does not pass for silence.
        bytes buf(piece, 0xAA);
        uint64_t n = wav_read(path.c_str(), buf.data(), pos, piece);
        EXPECT_EQ(n, std::min<uint64_t>(piece, total - pos)) << pos;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

}  // namespace

TEST(ClipWav, SizeFollowsVideoLengthAndRate) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "A.KRX", 250, 16, stereo16());
    uint64_t total = wav_file_size(c.path.c_str());
    // 250 frames at 25 fps last 10 s, so 1920000 bytes of audio plus the 1690-byte header. Only
    // 250 x 16 = 4000 bytes were recorded, which shows that the video length decides.
    EXPECT_EQ(total, 1921690u);
    uint8_t head[1690];
    ASSERT_EQ(wav_read(c.path.c_str(), head, 0, sizeof head), sizeof head);
    // The RIFF size leaves out the first 8 bytes of the file: 1921690 - 8. The data size further
    // down leaves out the whole header.
    EXPECT_EQ(corvex::byte_reader::le32(head + 4), 1921682u);
    EXPECT_EQ(corvex::byte_reader::le32(head + 1686), 1920000u);
}

TEST(ClipWav, HeaderFieldsFromClipBlocks) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "A.KRX", 10, 64, stereo16());
    uint8_t h[1690];
    ASSERT_EQ(wav_read(c.path.c_str(), h, 0, sizeof h), sizeof h);
    EXPECT_EQ(std::string((char*)h, 4), "RIFF");
    EXPECT_EQ(std::string((char*)h + 8, 8), "WAVEbext");
    // The offsets in this test chain from chunk to chunk: 20 + 606 reaches iXML at 626, 634 + 1024
    // reaches the format chunk at 1658, and 1666 + 16 reaches the data chunk at 1682, whose
    // payload starts at 1690.
    EXPECT_EQ(corvex::byte_reader::le32(h + 16), 606u);
    EXPECT_EQ(std::string((char*)h + 276), "Canon EOS 5D Mark III");
    // Taken with an explicit length because the reference fills its 32 bytes and has no
    // terminator; the date follows directly at 340.
    std::string ref((char*)h + 308, 32);
    // The fixed part is 23 characters: JPCAN, model 1157, the first 8 characters of the serial
    // number and the time 140709. The remaining 9 hold a number drawn for the clip, so they are
    // left out here.
    EXPECT_EQ(ref.substr(0, 23), "JPCAN115712345678140709");
    EXPECT_EQ(std::string((char*)h + 340, 10), "2016:03:05");
    EXPECT_EQ(std::string((char*)h + 350, 8), "14:07:09");
    EXPECT_EQ(std::string((char*)h + 626, 4), "iXML");
    std::string ixml((char*)h + 634);
    EXPECT_NE(ixml.find("<PROJECT>Tessival</PROJECT>"), std::string::npos);
    EXPECT_NE(ixml.find("<MASTER_SPEED>25000/1000</MASTER_SPEED>"), std::string::npos);
    EXPECT_EQ(std::string((char*)h + 1658, 4), "fmt ");
    EXPECT_EQ(corvex::byte_reader::le16(h + 1668), 2);
    EXPECT_EQ(corvex::byte_reader::le32(h + 1670), 48000u);
    // Bytes per sample frame: 2 channels x 16 bits / 8.
    EXPECT_EQ(corvex::byte_reader::le16(h + 1678), 4);
    EXPECT_EQ(corvex::byte_reader::le16(h + 1680), 16);
    EXPECT_EQ(std::string((char*)h + 1682, 4), "data");
}

TEST(ClipWav, BytesAreStableAndIndependentOfHowTheyAreRead) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "A.KRX", 30, 1000, stereo16(), 2);
    uint64_t total = wav_file_size(c.path.c_str());
    bytes whole(total);
    // One call for the whole file is the reference against which the piecewise reads are compared.
    // It crosses the header, the payloads of three files and the silence at the end.
    ASSERT_EQ(wav_read(c.path.c_str(), whole.data(), 0, total), total);
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
        if (piece == 1 && total > 100000) continue;
        EXPECT_EQ(read_all(c.path, total, piece), whole) << piece;
    }
    // The audio is the joined payloads, cut at the video length or padded with zeros.
    bytes expected(total - 1690, 0);
    // The shorter length bounds the copy, so it holds whether the audio is longer or shorter than
    // the video. Here 30000 recorded bytes meet 230400 expected ones, and the last 200400 stay
    // zero.
    std::memcpy(expected.data(), c.audio.data(), std::min(c.audio.size(), expected.size()));
    EXPECT_EQ(bytes(whole.begin() + 1690, whole.end()), expected);
}

// The one-call range filler, given the request's own chunk set and index,
// gives the bytes the file reader serves, at any position and length.
TEST(ClipWav, FillRangeGivesTheBytesTheReaderServes) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "A.KRX", 20, 1000, stereo16(), 2);
    const uint64_t total = wav_file_size(c.path.c_str());
    bytes whole(total);
    ASSERT_EQ(wav_read(c.path.c_str(), whole.data(), 0, total), total);

    uint32_t count = 0;
    // The resources a range fill needs are obtained by hand here: the open chunk set, the loaded
    // index and the four clip blocks. The caller owns the first two and releases them at the end
    // with close_chunks and free.
    FILE** chunks = load_chunks(c.path.c_str(), &count);
    ASSERT_NE(chunks, nullptr);
    uint8_t* index = create_and_load_index(c.path.c_str());
    ASSERT_NE(index, nullptr);
    krxi_block krxi;
    wavi_block wavi;
    rtci_block rtci;
    idnt_block idnt;
    ASSERT_EQ(wav_read_clip_blocks(c.path.c_str(), &krxi, &wavi, &rtci, &idnt), 1);
    // The number has to be the one the reader already put in its header; a different one would
    // change the reference field and break the comparison of the range that starts at 0.
    const int originator = wav_originator_number(c.path.c_str());
    struct Range { uint64_t position, count; };
    // The ranges cover the whole file, a piece inside the header, one crossing from header to
    // audio, one starting on the first audio byte, one running to the end and the last byte alone.
    for (Range r : {Range{0, total}, Range{0, 44}, Range{1680, 20}, Range{1690, 999}, Range{5000, total - 5000},
                    Range{total - 1, 1}}) {
        bytes got(r.count, 0xAA);
        EXPECT_EQ(wav_fill_range(chunks, count, index, &krxi, &wavi, &rtci, &idnt, total, originator, got.data(),
                                 r.position, r.count),
                  r.count);
        EXPECT_EQ(got, bytes(whole.begin() + long(r.position), whole.begin() + long(r.position + r.count)))
            << r.position << "+" << r.count;
    }
    std::free(index);
    close_chunks(chunks, count);
}

TEST(ClipWav, RangesStraddlingHeaderAndEnd) {
    temp_dir dir;
    // 5 x 40 = 200 recorded bytes against 0.2 s of video, which is 38400 bytes. The file therefore
    // has a header edge, an edge from audio to silence and an end, each tested below.
    audio_clip c = make_audio_clip(dir, "A.KRX", 5, 40, stereo16());  // less audio than the video length
    uint64_t total = wav_file_size(c.path.c_str());
    bytes whole(total);
    ASSERT_EQ(wav_read(c.path.c_str(), whole.data(), 0, total), total);
    uint8_t buf[20];
    ASSERT_EQ(wav_read(c.path.c_str(), buf, 1680, 20), 20u);
    EXPECT_EQ(0, std::memcmp(buf, whole.data() + 1680, 20));
    // Position 1680 leaves 10 header bytes, so the second half of the buffer must begin with the
    // first recorded audio byte.
    EXPECT_EQ(0, std::memcmp(buf + 10, c.audio.data(), 10));
    // The first byte after the recorded payloads is already silence.
    EXPECT_EQ(whole[1690 + c.audio.size()], 0);
    EXPECT_EQ(wav_read(c.path.c_str(), buf, total, 20), 0u);
    EXPECT_EQ(wav_read(c.path.c_str(), buf, total - 3, 20), 3u);
    // Cut to 32 bits this offset would be 100, inside the header, and 20 bytes would come back. As
    // a 64-bit offset it lies beyond the end and gives nothing.
    EXPECT_EQ(wav_read(c.path.c_str(), buf, (1ull << 32) + 100, 20), 0u);
}

TEST(ClipWav, TwentyFourBitStereoHasWholeSampleFrames) {
    temp_dir dir;
    wavi_block w = stereo24();
    // 101 frames at 30000/1001: 970 569.6 bytes of audio, rounded down to 970 566 (6-byte frames).
    audio_clip c = make_audio_clip(dir, "A.KRX", 101, 8, w, 0, 30000, 1001);
    uint64_t total = wav_file_size(c.path.c_str());
    // Rounding goes down to whole sample frames: 970569 is not a multiple of 6, and 161761 x 6 =
    // 970566 is the nearest one below it. Otherwise the file would end within a sample.
    EXPECT_EQ((total - 1690) % 6, 0u);
    EXPECT_EQ(total - 1690, 970566u);
    uint8_t h[1690];
    ASSERT_EQ(wav_read(c.path.c_str(), h, 0, sizeof h), sizeof h);
    EXPECT_EQ(corvex::byte_reader::le16(h + 1678), 6);
}

TEST(ClipWav, NoAudioFormatOrRateGivesEmptyFile) {
    temp_dir dir;
    clip_writer w(dir.file("B.KRX"));
    krxi_block k{};
    k.audio_class = 1;
    k.fps_numerator = 25;
    k.fps_denominator = 1;
    w.add_krxi(k);
    // The clip has a frame rate and a picture but no WAVI block. The audio class in the header is
    // not enough; without a byte rate there is no size to announce.
    w.add_vidf_packed(10, std::vector<uint16_t>(4, 0), 16);
    w.write();
    EXPECT_EQ(wav_file_size(w.main_path().c_str()), 0u);
    uint8_t buf[16];
    EXPECT_EQ(wav_read(w.main_path().c_str(), buf, 0, 16), 0u);

    // The opposite case: the audio format is present, but a numerator of 0 gives the video no
    // length. The size is 0 again, as for a file that does not exist.
    audio_clip c = make_audio_clip(dir, "C.KRX", 3, 8, stereo16(), 0, 0, 1000);
    EXPECT_EQ(wav_file_size(c.path.c_str()), 0u);
    EXPECT_EQ(wav_file_size(dir.file("missing.KRX").c_str()), 0u);
}

TEST(ClipWav, HasAudioReadsTheFileHeaderAndClosesTheFile) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "A.KRX", 2, 8, stereo16());
    // The function takes over the stream and closes it, so the caller keeps no pointer and must
    // not close it again.
    EXPECT_EQ(krx_file_has_audio(fopen(c.path.c_str(), "rb")), 1);
    clip_writer w(dir.file("N.KRX"));
    krxi_block k{};
    // Class 1 counts as sound and class 2 does not. The third case has 20 zero bytes in place of a
    // file header and also answers 0.
    k.audio_class = 2;
    w.add_krxi(k);
    w.write();
    EXPECT_EQ(krx_file_has_audio(fopen(w.main_path().c_str(), "rb")), 0);
    write_file(dir.file("short.KRX"), bytes(20, 0));
    EXPECT_EQ(krx_file_has_audio(fopen(dir.file("short.KRX").c_str(), "rb")), 0);
}

TEST(ClipWav, ConcurrentFirstReadsOfOneClipSeeOneFile) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "A.KRX", 40, 900, stereo16(), 1);
    const uint64_t total = wav_file_size(c.path.c_str());
    // The buffers are allocated before the threads start, and each thread writes into its own
    // element alone, so the test needs no lock.
    std::vector<bytes> got(8, bytes(total));
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] {
                // Each thread reads the file in its own piece size.
                const uint64_t piece = 1000 + 997 * uint64_t(t);
                for (uint64_t pos = 0; pos < total; pos += piece)
                    wav_read(c.path.c_str(), got[t].data() + pos, pos, std::min(piece, total - pos));
            });
        for (auto& th : threads) th.join();
    }
    // The comparison includes the header with its per-clip number. If two threads each set up the
    // clip and drew a number, their copies could differ here.
    for (int t = 1; t < 8; t++) EXPECT_EQ(got[t], got[0]) << "thread " << t;
    EXPECT_EQ(0, std::memcmp(got[0].data() + 1690, c.audio.data(), c.audio.size()));
}

// More clips than the files kept open for them all: readers of every clip at
// once get their bytes while the sets of the clips read longest ago are closed,
// and the process holds no more descriptors than that bound and one clip.
TEST(ClipWav, ReadersOfManyLongClipsKeepFewFilesOpen) {
    temp_dir dir;
    constexpr int clips = 12, chunks = 29;  // 360 files
    std::vector<audio_clip> c;
    // 60 frames over 30 files put two frames in each file, so a reader must move through the whole
    // set of a clip to collect its sound.
    for (int i = 0; i < clips; i++)
        c.push_back(make_audio_clip(dir, "M" + std::to_string(i) + ".KRX", 60, 700, stereo16(), chunks));
    wav_free_all();  // the clips of earlier tests
    // Counted after the earlier sets are closed, so the difference below belongs to these 12
    // clips.
    const int before = open_descriptor_count();
    std::vector<int> wrong(clips, 0);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < clips; i++)
            threads.emplace_back([&, i] {
                // The first use of the clip happens inside its thread, so the sets are opened in
                // parallel. Later rounds may find their set closed in favour of another clip and
                // must still get the same bytes.
                const uint64_t total = wav_file_size(c[i].path.c_str());
                bytes whole(total);
                for (int round = 0; round < 3; round++) {
                    for (uint64_t pos = 0; pos < total; pos += 4096)
                        wav_read(c[i].path.c_str(), whole.data() + pos, pos, std::min<uint64_t>(4096, total - pos));
                    if (std::memcmp(whole.data() + 1690, c[i].audio.data(), c[i].audio.size()) != 0) wrong[i]++;
                }
            });
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(clips, 0));
    // The bound is 256 + 30 = 286 descriptors. Keeping all sets open would take 12 x 30 = 360, so
    // the check fails unless some are closed.
    EXPECT_LE(open_descriptor_count() - before, 256 + chunks + 1);
    wav_free_all();
    // Releasing everything must bring the count back exactly; a single leaked descriptor shows
    // here.
    EXPECT_EQ(open_descriptor_count(), before);
}

// A chunk file that is there but does not open (here a pipe) leaves the set
// short; the clip's sound state is still made once, not at every read.
TEST(ClipWav, ClipWithAChunkFileThatDoesNotOpenIsOpenedOnce) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "P.KRX", 10, 500, stereo16());
    // Added after the clip was written, under the name its first chunk file would have. The clip
    // itself lies wholly in the main file, so its sound stays complete.
    ASSERT_EQ(::mkfifo(dir.file("P.K00").c_str(), 0644), 0);
    testing::internal::CaptureStderr();
    const uint64_t total = wav_file_size(c.path.c_str());
    bytes whole(total);
    for (uint64_t pos = 0; pos < total; pos += 1000)
        ASSERT_EQ(wav_read(c.path.c_str(), whole.data() + pos, pos, std::min<uint64_t>(1000, total - pos)),
                  std::min<uint64_t>(1000, total - pos));
    const std::string err = testing::internal::GetCapturedStderr();
    size_t opens = 0;
    // Each failed open leaves one such message, so the messages count how often the set was
    // opened. One size query and 79 reads of up to 1000 bytes must share a single attempt.
    for (size_t at = err.find("load_chunks: fopen("); at != std::string::npos; at = err.find("load_chunks: fopen(", at + 1))
        opens++;
    EXPECT_EQ(opens, 1u) << err;
    EXPECT_EQ(0, std::memcmp(whole.data() + 1690, c.audio.data(), c.audio.size()));
}

// A chunk file that fails to read while the clip's audio blocks are found (a
// card that drops out; here a directory under its name, which opens but does
// not read): its blocks are missing from the table, so a read answers EIO
// rather than silence or a stream shifted past the missing blocks.
TEST(ClipWav, ChunkFileFailingWhileTheAudioIsFoundAnswersEio) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "F.KRX", 10, 500, stereo16(), 1);
    const uint64_t total = wav_file_size(c.path.c_str());  // the index file is written now
    // Makes sure the position read below lies inside the file, so that a result of 0 can't simply
    // mean the end was passed.
    ASSERT_GT(total, 1690u + 10 * 500);
    ASSERT_EQ(std::remove(dir.file("F.K00").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("F.K00").c_str(), 0755), 0);
    // Waits so that the index, touched next, gets a later time than the directory that just took
    // the chunk's name.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("F.IDX").c_str(), nullptr, 0), 0);  // the index is not stale

    testing::internal::CaptureStderr();
    // Asked twice, since the error must be repeated and not give way to silence once the clip has
    // been seen.
    for (int attempt = 0; attempt < 2; attempt++) {
        bytes buf(1000, 0xAA);
        int error = 0;
        // The ten frames are split five and five, so frame 8 at audio offset 4000 lies in the
        // chunk file that can't be read.
        EXPECT_EQ(wav_read(c.path.c_str(), buf.data(), 1690 + 8 * 500, buf.size(), &error), 0u) << attempt;
        EXPECT_EQ(error, EIO) << attempt;
    }
    testing::internal::GetCapturedStderr();
}

// ---- independent readers ---------------------------------------------------

TEST(ClipWav, IndependentReadersAgreeOnFormatAndSamples) {
    if (!have_programs({"soxi", "ffprobe", "exiftool", "xmllint", "python3"}))
        GTEST_SKIP() << "sox, ffmpeg, exiftool, xmllint or python3 missing";
    temp_dir dir;
    // 250 frames at 25 fps: 10 s of 48 kHz 16-bit stereo; less audio recorded than that.
    audio_clip c = make_audio_clip(dir, "A.KRX", 250, 7000, stereo16(), 1);
    uint64_t total = wav_file_size(c.path.c_str());
    bytes whole(total);
    ASSERT_EQ(wav_read(c.path.c_str(), whole.data(), 0, total), total);
    std::string path = dir.file("a.wav");
    write_file(path, whole);
    std::string q = shell_quote(path);

    // The script prints one text line and then the raw samples. The flush in between matters: the
    // samples go straight to the underlying byte stream and could otherwise overtake the buffered
    // text.
    command_result py = run_command(
        "/usr/bin/python3 -c " +
        shell_quote("import sys, wave\nw = wave.open(sys.argv[1])\n"
                    "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n"
                    "sys.stdout.flush()\nsys.stdout.buffer.write(w.readframes(w.getnframes()))\n") +
        " " + q);
    ASSERT_EQ(py.status, 0) << py.output;
    // Splits the output at the first newline, which ends the text line. Sample bytes may also
    // contain newlines, so the search must stop at the first one.
    std::string first = py.output.substr(0, py.output.find('\n') + 1);
    // 1920000 bytes of audio / 4 bytes per sample frame = 480000 frames.
    EXPECT_EQ(first, "2 2 48000 480000\n");
    std::string samples = py.output.substr(first.size());
    EXPECT_EQ(samples.size(), total - 1690);
    EXPECT_EQ(0, std::memcmp(samples.data(), whole.data() + 1690, samples.size()));
    EXPECT_EQ(0, std::memcmp(samples.data(), c.audio.data(), c.audio.size()));

    command_result soxi = run_command("soxi " + q, true);
    ASSERT_EQ(soxi.status, 0) << soxi.output;
    EXPECT_NE(soxi.output.find("Channels       : 2"), std::string::npos) << soxi.output;
    EXPECT_NE(soxi.output.find("Sample Rate    : 48000"), std::string::npos) << soxi.output;
    EXPECT_NE(soxi.output.find("480000 samples"), std::string::npos) << soxi.output;

    command_result probe = run_command(
        "ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,bits_per_sample -of compact " + q,
        true);
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=pcm_s16le|sample_rate=48000|channels=2|bits_per_sample=16"),
              std::string::npos)
        << probe.output;
    command_result decode = run_command("ffmpeg -v warning -i " + q + " -f null - 2>&1");
    EXPECT_EQ(decode.output.find("Invalid"), std::string::npos) << decode.output;

    command_result exif = run_command(
        "exiftool -s -Originator -OriginatorReference -DateTimeOriginal -BwfxmlProject -BwfxmlSpeedTimecodeFlag " + q,
        true);
    ASSERT_EQ(exif.status, 0) << exif.output;
    EXPECT_NE(exif.output.find("Canon EOS 5D Mark III"), std::string::npos) << exif.output;
    EXPECT_NE(exif.output.find("2016:03:05 14:07:09"), std::string::npos) << exif.output;
    EXPECT_NE(exif.output.find("Tessival"), std::string::npos) << exif.output;
    EXPECT_NE(exif.output.find("JPCAN115712345678140709"), std::string::npos) << exif.output;
    EXPECT_NE(exif.output.find("NDF"), std::string::npos) << exif.output;

    // The string ends at the first zero byte, which drops the padding of the 1024-byte iXML chunk.
    // The XML check would not accept zero bytes after the document.
    std::string ixml(reinterpret_cast<const char*>(whole.data()) + 634);
    std::string xml_path = dir.file("ixml.xml");
    write_file(xml_path, bytes(ixml.begin(), ixml.end()));
    command_result lint = run_command("xmllint --noout " + shell_quote(xml_path), true);
    EXPECT_EQ(lint.status, 0) << lint.output;
}

TEST(ClipWav, TwentyFourBitFileDecodesWithoutPacketErrors) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    temp_dir dir;
    wavi_block w = stereo24();
    // Same length as in the size test: 970566 bytes, though just 303000 were recorded. The decoder
    // runs to the end, where a length that is not a multiple of 6 would leave an incomplete sample
    // frame.
    audio_clip c = make_audio_clip(dir, "A.KRX", 101, 3000, w, 0, 30000, 1001);
    uint64_t total = wav_file_size(c.path.c_str());
    bytes whole(total);
    ASSERT_EQ(wav_read(c.path.c_str(), whole.data(), 0, total), total);
    std::string path = dir.file("a.wav");
    write_file(path, whole);
    command_result decode = run_command("ffmpeg -v warning -i " + shell_quote(path) + " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output.find("Invalid"), std::string::npos) << decode.output;
}

// ---- exact bytes, originator reference, large files ------------------------

TEST(ClipWav, HeaderBytesOfOneClip) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "A.KRX", 250, 16, stereo16());
    uint8_t h[1690];
    ASSERT_EQ(wav_read(c.path.c_str(), h, 0, sizeof h), sizeof h);

    // Starts as zeros and receives only the known fields, so the final comparison also proves that
    // unused fields and padding are zero.
    bytes want(1690, 0);
    auto put = [&](size_t off, const std::string& s) { std::memcpy(want.data() + off, s.data(), s.size()); };
    auto le = [&](size_t off, uint64_t v, int n) {
        for (int i = 0; i < n; i++) want[off + i] = uint8_t(v >> (8 * i));
    };
    put(0, "RIFF"), le(4, 1921682, 4), put(8, "WAVE");
    put(12, "bext"), le(16, 606, 4);
    put(276, "Canon EOS 5D Mark III");
    char number[16];
    std::snprintf(number, sizeof number, "%09d", wav_originator_number(c.path.c_str()));
    // The number is read back from the clip because it differs between clips. 23 fixed characters
    // and 9 padded digits fill the field exactly; a tenth digit would be cut off.
    put(308, ("JPCAN115712345678140709" + std::string(number)).substr(0, 32));
    put(340, "2016:03:05"), put(350, "14:07:09");
    put(626, "iXML"), le(630, 1024, 4);
    put(634,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWFXML><IXML_VERSION>1.5</IXML_VERSION>"
        "<PROJECT>Tessival</PROJECT><NOTE></NOTE><CIRCLED>FALSE</CIRCLED><BLACKMAGIC-KEYWORDS></BLACKMAGIC-KEYWORDS>"
        "<TAPE>1</TAPE><SCENE>1</SCENE><BLACKMAGIC-SHOT>1</BLACKMAGIC-SHOT><TAKE>1</TAKE>"
        "<BLACKMAGIC-ANGLE>ms</BLACKMAGIC-ANGLE><SPEED><MASTER_SPEED>25000/1000</MASTER_SPEED>"
        "<CURRENT_SPEED>25000/1000</CURRENT_SPEED><TIMECODE_RATE>25000/1000</TIMECODE_RATE>"
        "<TIMECODE_FLAG>NDF</TIMECODE_FLAG></SPEED></BWFXML>");
    put(1658, "fmt "), le(1662, 16, 4), le(1666, 1, 2), le(1668, 2, 2), le(1670, 48000, 4);
    le(1674, 192000, 4), le(1678, 4, 2), le(1680, 16, 2);
    put(1682, "data"), le(1686, 1920000, 4);
    EXPECT_EQ(bytes(h, h + sizeof h), want);
}

TEST(ClipWav, OriginatorReferenceIsDrawnOncePerClipAndFillsAll32Bytes) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "A.KRX", 3, 8, stereo16());
    const int number = wav_originator_number(c.path.c_str());
    EXPECT_EQ(wav_originator_number(c.path.c_str()), number);
    // 400 bytes reach past the reference field at 308-339, so two reads that drew different
    // numbers would not compare equal.
    uint8_t first[400], second[400];
    ASSERT_EQ(wav_read(c.path.c_str(), first, 0, sizeof first), sizeof first);
    ASSERT_EQ(wav_read(c.path.c_str(), second, 0, sizeof second), sizeof second);
    EXPECT_EQ(0, std::memcmp(first, second, sizeof first));

    krxi_block k; wavi_block w; rtci_block t; idnt_block id;
    ASSERT_EQ(wav_read_clip_blocks(c.path.c_str(), &k, &w, &t, &id), 1);
    const uint64_t total = wav_file_size(c.path.c_str());
    struct Case { int number; const char* field; };
    const Case cases[] = {
        {42, "JPCAN115712345678140709000000042"},
        // Ten digits make 33 characters: the field keeps the first 32, none lost to a terminator.
        {1234567890, "JPCAN115712345678140709123456789"},
    };
    for (const Case& cs : cases) {
        uint8_t h[1690];
        // Builds the header directly, because the number of a real clip can't be chosen. The clip
        // supplies only the blocks and the total size.
        wav_build_header(h, &k, &w, &t, &id, total, cs.number);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(h) + 308, 32), cs.field);
        EXPECT_EQ(h[340], '2');  // the next field starts right after
    }
}

TEST(ClipWav, OffsetsPastFourGibibytesReadTheirOwnBytes) {
    temp_dir dir;
    wavi_block w = stereo16();
    w.bytes_per_second = 500000000;  // 10 s of video: a 5 GB file over a little audio
    audio_clip c = make_audio_clip(dir, "A.KRX", 250, 16, w);
    const uint64_t total = wav_file_size(c.path.c_str());
    ASSERT_EQ(total, 5000000000ull + 1690);
    uint8_t h[1690];
    ASSERT_EQ(wav_read(c.path.c_str(), h, 0, sizeof h), sizeof h);
    // The size fields are 32 bits wide and keep the low part: 5000001682 - 4294967296 = 705034386.
    // Positions in wav_read stay 64-bit all the same.
    EXPECT_EQ(corvex::byte_reader::le32(h + 4), uint32_t(total - 8));
    EXPECT_EQ(corvex::byte_reader::le32(h + 1686), uint32_t(total - 1690));

    bytes audio(20, 0xAA);
    ASSERT_EQ(wav_read(c.path.c_str(), audio.data(), 1690, 20), 20u);
    EXPECT_EQ(audio, bytes(c.audio.begin(), c.audio.begin() + 20));
    // Past the recorded audio everything is silence, also where a 32-bit offset would
    // alias the header or the first audio bytes.
    for (uint64_t off : {uint64_t(1) << 31, (uint64_t(1) << 32) + 276, (uint64_t(1) << 32) + 1690, total - 20}) {
        bytes buf(20, 0xAA);
        EXPECT_EQ(wav_read(c.path.c_str(), buf.data(), off, 20), 20u) << off;
        EXPECT_EQ(buf, bytes(20, 0)) << off;
    }
    // Only 5 bytes remain before the end, so a request for 64 is cut short, and one starting at
    // the end returns 0.
    bytes tail(64, 0xAA);
    EXPECT_EQ(wav_read(c.path.c_str(), tail.data(), total - 5, 64), 5u);
    EXPECT_EQ(wav_read(c.path.c_str(), tail.data(), total, 64), 0u);
}

TEST(ClipWav, ClipWithAudioFormatButNoSamplesReadsAsSilence) {
    temp_dir dir;
    audio_clip c = make_audio_clip(dir, "Q.KRX", 5, 0, stereo16());
    const uint64_t total = wav_file_size(c.path.c_str());
    // Five audio blocks without payload still leave 0.2 s of video: 38400 bytes of zeros after a
    // normal header.
    ASSERT_EQ(total, 5u * 1000 * 192000 / 25000 + 1690);
    bytes whole = read_all(c.path, total, 4096);
    EXPECT_EQ(std::string(whole.begin() + 1682, whole.begin() + 1686), "data");
    EXPECT_EQ(bytes(whole.begin() + 1690, whole.end()), bytes(total - 1690, 0));
}
