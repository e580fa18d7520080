#include "container/lossless_jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/lj92_encoder.h"
#include "support/noisy_frame.h"
#include "support/run_command.h"

namespace {

using corvex::test::bytes;

// Entropy-coded bytes from a string of '0'/'1' (other characters ignored), padded
// with 1 bits; no stuffing, so cases that need FF 00 give raw bytes instead.
bytes bit_string(const std::string& text) {
    bytes out;
    int n = 0;
    unsigned acc = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        acc = (acc << 1) | unsigned(c == '1');
        if (++n == 8) { out.push_back(uint8_t(acc)); n = 0; acc = 0; }
    }
    if (n) out.push_back(uint8_t((acc << (8 - n)) | ((1u << (8 - n)) - 1)));
    return out;
}

// FF 00 stuffing for entropy bytes made by bit_string.
bytes stuffed(const bytes& raw) {
    bytes out;
    for (uint8_t b : raw) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0x00);
    }
    return out;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += text;
    return out;
}

struct stream_spec {
    std::vector<uint8_t> counts = {1, 2};  // codes per length from 1
    std::vector<uint8_t> values = {0, 1, 2};
    int precision = 8;
    int x = 2;
    int y = 2;
    int predictor = 1;
    bytes entropy;
};

void put16(bytes& b, unsigned v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }

bytes dht_segment(const std::vector<uint8_t>& counts, const std::vector<uint8_t>& values) {
    bytes b = {0xFF, 0xC4};
    put16(b, unsigned(19 + values.size()));
    b.push_back(0x00);
    for (int i = 0; i < 16; i++) b.push_back(i < int(counts.size()) ? counts[i] : 0);
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

bytes sof3_segment(int precision, int x, int y) {
    bytes b = {0xFF, 0xC3};
    put16(b, 11);
    b.push_back(uint8_t(precision));
    put16(b, unsigned(y));
    put16(b, unsigned(x));
    b.insert(b.end(), {1, 1, 0x11, 0});
    return b;
}

bytes sos_segment(int predictor) { return {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, uint8_t(predictor), 0, 0}; }

bytes build(const stream_spec& s) {
    bytes b = {0xFF, 0xD8};
    for (const bytes& part : {dht_segment(s.counts, s.values), sof3_segment(s.precision, s.x, s.y),
                              sos_segment(s.predictor), s.entropy, bytes{0xFF, 0xD9}})
        b.insert(b.end(), part.begin(), part.end());
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct decoded {
    int open_rc = 0;
    int decode_rc = 0;
    int x = 0, y = 0, p = 0;
    std::vector<uint16_t> samples;
};

decoded decode(const bytes& stream, bool scan = true) {
    decoded r;
    lj92_decoder* d = nullptr;
    r.open_rc = lj92_decoder_open(&d, stream.data(), int(stream.size()), &r.x, &r.y, &r.p);
    if (r.open_rc != LJ92_OK) {
        EXPECT_EQ(d, nullptr);
        return r;
    }
    if (!scan) {
        lj92_decoder_close(d);
        return r;
    }
    r.samples.assign(size_t(r.x) * size_t(r.y), 0xEEEE);
    r.decode_rc = lj92_decode_scan(d, r.samples.data());
    lj92_decoder_close(d);
    return r;
}

// Uniform over the full range when sigma is 0 (every category occurs), else the
// raw-like gradient with noise.
std::vector<uint16_t> noisy(int x, int y, int precision, double sigma, unsigned seed) {
    if (sigma != 0) return corvex::test::noisy_frame(x, y, precision, sigma, seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> uniform(0, (1 << precision) - 1);
    std::vector<uint16_t> v(size_t(x) * size_t(y));
    for (uint16_t& s : v) s = uint16_t(uniform(rng));
    return v;
}

struct Case {
    const char* name;
    std::function<bytes()> stream;
    int open_rc;
    int decode_rc;
    std::vector<uint16_t> samples;  // checked when non-empty
    bool decode = true;             // false: only the open is tried
};

bytes truncated_noise(int predictor) {
    const std::vector<uint16_t> frame = noisy(64, 32, 14, 0, 7);
    bytes s = lj92_encode(frame.data(), 64, 32, 14, predictor);
    s.resize(s.size() / 2);
    return s;
}

const std::vector<Case>& examples() {
    static const std::vector<Case> cases = {
        // Counts 1, 2 with values 0, 1, 2: code 0 -> category 0, 10 -> 1, 11 -> 2.
        {"TableCodesZeroTenEleven",
         [] { return build({.x = 4, .y = 1, .entropy = bit_string("0 10 1 11 01 11 10")}); }, 0, 0,
         {128, 129, 127, 129}},
        {"AllZeroDifferencesGiveHalfRange",
         [] { return build({.entropy = bit_string("0 0 0 0")}); }, 0, 0, {128, 128, 128, 128}},
        {"CategoryTwoNegativeAndPositive",
         [] { return build({.x = 2, .y = 1, .entropy = bit_string("11 01 11 10")}); }, 0, 0, {126, 128}},
        // FF 00 is eight 1 bits (two +3 differences); the 00 must not be read as a code.
        {"StuffedZeroAfterFirstByte",
         [] { return build({.x = 3, .y = 1, .entropy = {0xFF, 0x00, 0xBF}}); }, 0, 0, {131, 134, 135}},
        // The pair 5F FF: its FF's stuffed 00 is skipped, then BF gives +1.
        {"StuffedZeroAfterSecondByte",
         [] { return build({.x = 6, .y = 1, .entropy = {0x5F, 0xFF, 0x00, 0xBF}}); }, 0, 0,
         {128, 129, 132, 135, 138, 139}},
        {"CutOffScanFails", [] { return truncated_noise(1); }, 0, -1, {}},
        {"CutOffScanFailsWithPredictor6", [] { return truncated_noise(6); }, 0, -1, {}},
        {"PredictorEightFails",
         [] { return build({.predictor = 8, .entropy = bit_string("0000")}); }, 0, -1, {}},
        {"PredictorZeroPredictsZeroInside",
         [] { return build({.predictor = 0, .entropy = bit_string("0000")}); }, 0, 0, {128, 128, 128, 0}},
        {"WidthZeroFailsOpen", [] { return build({.x = 0, .entropy = bit_string("0")}); }, -1, 0, {}},
        {"LeadingBytesAreSkipped",
         [] { return cat({{0x00, 0x12, 0x34}, build({.entropy = bit_string("0000")})}); }, 0, 0,
         {128, 128, 128, 128}},
        // Precision outside 1..16 and images over 1 GiB are refused.
        {"PrecisionZeroFailsOpen", [] { return build({.precision = 0, .entropy = bit_string("0000")}); }, -1, 0, {}},
        {"Precision17FailsOpen", [] { return build({.precision = 17, .entropy = bit_string("0000")}); }, -1, 0, {}},
        {"ImageOverOneGibFailsOpen",
         [] { return build({.x = 65535, .y = 65535, .entropy = bit_string("0")}); }, -1, 0, {}},
        {"ImageOfOneGibOpens",
         [] { return build({.x = 32768, .y = 16384, .entropy = bit_string("0")}); }, 0, 0, {}, false},
        {"CategoryAbove16FailsOpen",
         [] { return build({.values = {0, 17, 2}, .entropy = bit_string("0000")}); }, -1, 0, {}},
        // Three codes of length 1: the table is full after two; the third value is never taken.
        {"OverSubscribedTableStopsWhenFull",
         [] { return build({.counts = {3}, .values = {0, 1, 99}, .x = 3, .y = 1, .entropy = bit_string("0 1 1 1 0")}); },
         0, 0, {128, 129, 128}},
        {"HuffmanTableLongerThanStreamFails",
         [] { return bytes{0xFF, 0xD8, 0xFF, 0xC4, 0x01, 0x00, 0x00, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}; },
         -1, 0, {}},
        {"HuffmanCountsPastStreamFail", [] { return bytes{0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0x00, 0x01, 0x00}; },
         -1, 0, {}},
        // The third value would be the filler byte 02 after the segment.
        {"HuffmanValuesOutsideSegmentFail",
         [] {
             return cat({{0xFF, 0xD8}, dht_segment({1, 2}, {0, 1}), {0x02}, sof3_segment(8, 2, 2), sos_segment(1),
                         bit_string("0000"), {0xFF, 0xD9}});
         },
         -1, 0, {}},
        {"ShortFrameHeaderFails", [] { return bytes{0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B, 0x08, 0x00}; }, -1, 0, {}},
        {"SegmentPastEndFails",
         [] { return cat({{0xFF, 0xD8, 0xFF, 0xFE, 0x40, 0x00}, build({.entropy = bit_string("0000")})}); }, -1, 0, {}},
        {"MarkerInLastTwoBytesFails", [] { return bytes{0xFF, 0xD8}; }, -1, 0, {}},
        {"EmptyStreamFails", [] { return bytes{}; }, -1, 0, {}},
        // EOI before SOS (a marker needs a byte after it): the scan header is then taken
        // from the first bytes, which claim 255 components, far past this stream.
        {"EoiBeforeScanOpensButScanHeaderIsOutside",
         [] { return cat({{0xFF, 0xD8}, dht_segment({1, 2}, {0, 1, 2}), sof3_segment(8, 2, 2), {0xFF, 0xD9, 0}}); }, 0,
         -1, {}},
        // The next marker is searched from the start of a DHT segment, so an EOI among
        // values that were never taken ends the headers there.
        {"MarkerInsideHuffmanSegmentIsFound",
         [] {
             return cat({{0xFF, 0xD8}, sof3_segment(8, 2, 2), dht_segment({1, 2}, {0, 1, 2, 0xFF, 0xD9}),
                         sos_segment(1), bit_string("0000"), {0xFF, 0xD9}});
         },
         0, -1, {}},
        {"NoHuffmanTableFailsScan",
         [] {
             return cat({{0xFF, 0xD8}, sof3_segment(8, 2, 2), sos_segment(1), bit_string("0000"), {0xFF, 0xD9}});
         },
         0, -1, {}},
        // Category 16 reads 16 more bits; the left neighbour keeps the full sum 65536,
        // so predictor 7 gives (65536 + 32768) >> 1 for the last sample.
        {"Category16ReadsSixteenBitsAndLeftKeepsFullSum",
         [] {
             return build({.counts = {1, 1}, .values = {0, 16}, .precision = 16, .predictor = 7,
                           .entropy = bit_string("0 0 10 1000000000000000 0")});
         },
         0, 0, {32768, 32768, 0, 49152}},
        // A one-row image whose last refill meets the EOI's FF: predictor 6 fails, the
        // general loop (predictor 1) does not.
        {"Predictor6FirstRowFailsAtStreamEnd",
         [] { return build({.x = 2, .y = 1, .predictor = 6, .entropy = bit_string("0 0")}); }, 0, -1, {}},
        {"Predictor1FirstRowToleratesStreamEnd",
         [] { return build({.x = 2, .y = 1, .predictor = 1, .entropy = bit_string("0 0")}); }, 0, 0, {128, 128}},
        // With a 16-bit code in the table every lookup first fills 16 bits, so the
        // look-ahead for the second sample passes two bytes beyond the end and the
        // general loop stops one sample short of this valid stream.
        {"GeneralLoopStopsWhenLookAheadPassesEnd",
         [] {
             return build({.counts = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .values = {0, 1}, .x = 3,
                           .y = 1, .entropy = bit_string("0 0 0")});
         },
         0, -1, {}},
        {"ShortCodesDecodeToTheEnd",
         [] { return build({.x = 3, .y = 1, .entropy = bit_string("0 0 0")}); }, 0, 0, {128, 128, 128}},
        {"ZeroLinesDecodeToNothing", [] { return build({.y = 0, .entropy = bit_string("0")}); }, 0, 0, {}},
        {"ZeroLinesDecodeToNothingWithPredictor6",
         [] { return build({.y = 0, .predictor = 6, .entropy = bit_string("0")}); }, 0, 0, {}},
        // Nothing to decode, so nothing needs the table.
        {"ZeroLinesWithoutHuffmanTableDecodeToNothing",
         [] { return cat({{0xFF, 0xD8}, sof3_segment(8, 2, 0), sos_segment(1), bit_string("0"), {0xFF, 0xD9}}); }, 0,
         0, {}},
        // Every read of the headers stays inside the stream: a segment length, a table's
        // length or a scan header cut by the end is corrupt.
        {"SegmentLengthCutByTheEndFails", [] { return bytes{0xFF, 0xD8, 0xFF, 0xFE, 0x00}; }, -1, 0, {}},
        {"HuffmanLengthCutByTheEndFails", [] { return bytes{0xFF, 0xD8, 0xFF, 0xC4, 0x00}; }, -1, 0, {}},
        {"ScanHeaderCutByTheEndFails",
         [] { return cat({{0xFF, 0xD8}, dht_segment({1, 2}, {0, 1, 2}), sof3_segment(8, 2, 2), {0xFF, 0xDA, 0x00}}); },
         0, -1, {}},
        {"PredictorByteCutByTheEndFails",
         [] {
             return cat({{0xFF, 0xD8}, dht_segment({1, 2}, {0, 1, 2}), sof3_segment(8, 2, 2),
                         {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0}});
         },
         0, -1, {}},
        // 40000 differences of +65535 (category 16): the left neighbour's running sum
        // passes 2^31 and wraps; the samples are its low 16 bits all the same.
        {"RunningSumWrapsInALongRow",
         [] {
             return build({.counts = {1}, .values = {16}, .precision = 16, .x = 40000, .y = 1,
                           .entropy = stuffed(bit_string(repeated("0 1111111111111111 ", 40000)))});
         },
         0, 0,
         [] {
             std::vector<uint16_t> v(40000);
             for (size_t k = 0; k < v.size(); k++) v[k] = uint16_t(32768 - (k + 1));
             return v;
         }()},
        {"FirstMarkerMustBeSoi",
         [] {
             const bytes s = build({.entropy = bit_string("0000")});
             return bytes(s.begin() + 2, s.end());
         },
         -1, 0, {}},
    };
    return cases;
}

TEST(LosslessJpeg, ExamplesTable) {
    for (const Case& c : examples()) {
        SCOPED_TRACE(c.name);
        const decoded r = decode(c.stream(), c.decode);
        EXPECT_EQ(r.open_rc, c.open_rc);
        if (r.open_rc != LJ92_OK || !c.decode) continue;
        EXPECT_EQ(r.decode_rc, c.decode_rc);
        if (!c.samples.empty()) {
            EXPECT_EQ(r.samples, c.samples);
        }
    }
}

TEST(LosslessJpeg, OpenReportsFrameHeaderAndDecodeWithoutDecoderFails) {
    const bytes s = build({.precision = 14, .x = 3, .y = 5, .entropy = bit_string("0")});
    const decoded r = decode(s, false);
    EXPECT_EQ(r.open_rc, 0);
    EXPECT_EQ(r.x, 3);
    EXPECT_EQ(r.y, 5);
    EXPECT_EQ(r.p, 14);
    uint16_t out[1];
    EXPECT_EQ(lj92_decode_scan(nullptr, out), LJ92_NO_DECODER);
    lj92_decoder_close(nullptr);
}

struct RoundTrip {
    int precision;
    int predictor;
    int x, y;
    double sigma;
};

class LosslessJpegRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(LosslessJpegRoundTrip, DecodesEncoderOutputExactly) {
    const RoundTrip& t = GetParam();
    const std::vector<uint16_t> frame = noisy(t.x, t.y, t.precision, t.sigma, unsigned(t.predictor * 131 + t.x));
    const decoded r = decode(lj92_encode(frame.data(), t.x, t.y, t.precision, t.predictor));
    ASSERT_EQ(r.open_rc, 0);
    EXPECT_EQ(r.x, t.x);
    EXPECT_EQ(r.y, t.y);
    EXPECT_EQ(r.p, t.precision);
    ASSERT_EQ(r.decode_rc, 0);
    EXPECT_TRUE(r.samples == frame);
}

std::vector<RoundTrip> round_trips() {
    std::vector<RoundTrip> v;
    for (int precision : {12, 14, 16})
        for (int predictor = 0; predictor <= 7; predictor++)
            for (auto [x, y] : {std::pair{17, 3}, {64, 32}, {1920, 8}, {5, 200}})
                for (double sigma : {0.0, 60.0}) v.push_back({precision, predictor, x, y, sigma});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllPredictors, LosslessJpegRoundTrip, testing::ValuesIn(round_trips()),
                         [](const testing::TestParamInfo<RoundTrip>& i) {
                             const RoundTrip& t = i.param;
                             return "P" + std::to_string(t.precision) + "_Pred" + std::to_string(t.predictor) + "_" +
                                    std::to_string(t.x) + "x" + std::to_string(t.y) +
                                    (t.sigma == 0 ? "_Uniform" : "_Gradient");
                         });

// An independent decoder reads the encoder's streams. Debian's ffmpeg scales
// samples of more than 8 bits up to 16 (and 8-bit gray by 257), so shifting its
// gray16 output right by 16 - P gives the samples back.
struct CrossCheck {
    int precision;
    int predictor;
    int x, y;
    double sigma;
};

class LosslessJpegFfmpeg : public testing::TestWithParam<CrossCheck> {};

TEST_P(LosslessJpegFfmpeg, AgreesWithIndependentDecoder) {
    if (!corvex::test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const CrossCheck& t = GetParam();
    const std::vector<uint16_t> frame = noisy(t.x, t.y, t.precision, t.sigma, unsigned(t.predictor + 17 * t.precision));
    const bytes stream = lj92_encode(frame.data(), t.x, t.y, t.precision, t.predictor);

    const decoded ours = decode(stream);
    ASSERT_EQ(ours.open_rc, 0);
    ASSERT_EQ(ours.decode_rc, 0);

    const corvex::test::temp_dir dir;
    const std::string in = dir / "frame.jpg", out = dir / "frame.raw";
    corvex::test::write_file(in, stream);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f mjpeg -i " + corvex::test::shell_quote(in) +
                            " -f rawvideo -pix_fmt gray16le " + corvex::test::shell_quote(out);
    const corvex::test::command_result rc = corvex::test::run_command(cmd, true);
    const bytes raw = corvex::test::read_file(out);
    ASSERT_EQ(rc.status, 0) << cmd << "\n" << rc.output;
    ASSERT_EQ(raw.size(), frame.size() * 2);

    std::vector<uint16_t> theirs(frame.size());
    for (size_t i = 0; i < theirs.size(); i++)
        theirs[i] = uint16_t((raw[2 * i] | (raw[2 * i + 1] << 8)) >> (16 - t.precision));
    EXPECT_TRUE(theirs == frame);
    EXPECT_TRUE(ours.samples == theirs);
}

std::vector<CrossCheck> cross_checks() {
    std::vector<CrossCheck> v;
    // Uniform noise up to 15 bits never needs category 16, whose reading differs
    // between decoders; 16-bit data stays on a smooth gradient for the same reason.
    for (int predictor = 1; predictor <= 7; predictor++) {
        for (int precision : {8, 12, 14, 15}) v.push_back({precision, predictor, 61, 23, 0.0});
        v.push_back({14, predictor, 1920, 4, 60.0});
        v.push_back({16, predictor, 257, 9, 200.0});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Predictors, LosslessJpegFfmpeg, testing::ValuesIn(cross_checks()),
                         [](const testing::TestParamInfo<CrossCheck>& i) {
                             const CrossCheck& t = i.param;
                             return "P" + std::to_string(t.precision) + "_Pred" + std::to_string(t.predictor) + "_" +
                                    std::to_string(t.x) + "x" + std::to_string(t.y) +
                                    (t.sigma == 0 ? "_Uniform" : "_Gradient");
                         });

}  // namespace

// Lines handed to a sink are the lines the buffer decode writes, in order,
// and a scan that fails fails the same way.
TEST(LosslessJpeg, RowSinkGetsTheRowsOfTheBufferDecode) {
    struct collected {
        int64_t next = 0;
        int x = 0;
        std::vector<uint16_t> samples;
        static void put(void* c, int64_t row, const uint16_t* s) {
            auto* p = static_cast<collected*>(c);
            EXPECT_EQ(row, p->next++);
            p->samples.insert(p->samples.end(), s, s + p->x);
        }
    };
    for (int predictor = 0; predictor <= 7; predictor++) {
        for (bool cut : {false, true}) {
            const int x = 37, y = 11;
            std::vector<uint16_t> image(size_t(x) * y);
            for (size_t i = 0; i < image.size(); i++) image[i] = uint16_t((i * 7919 + i / x * 31) & 0x3FFF);
            std::vector<uint8_t> stream = lj92_encode(image.data(), x, y, 14, predictor);
            if (cut) stream.resize(stream.size() / 2);
            lj92_decoder *a = nullptr, *b = nullptr;
            int w, h, p;
            ASSERT_EQ(lj92_decoder_open(&a, stream.data(), int(stream.size()), &w, &h, &p), LJ92_OK);
            ASSERT_EQ(lj92_decoder_open(&b, stream.data(), int(stream.size()), &w, &h, &p), LJ92_OK);
            std::vector<uint16_t> whole(image.size());
            const int r1 = lj92_decode_scan(a, whole.data());
            collected c;
            c.x = x;
            const int r2 = lj92_decode_scan_rows(b, collected::put, &c);
            EXPECT_EQ(r1, r2) << predictor << " " << cut;
            if (!cut) {
                EXPECT_EQ(r1, LJ92_OK);
                EXPECT_EQ(c.samples, image) << predictor;
            } else {
                EXPECT_TRUE(std::equal(c.samples.begin(), c.samples.end(), whole.begin())) << predictor;
            }
            lj92_decoder_close(a);
            lj92_decoder_close(b);
        }
    }
}
