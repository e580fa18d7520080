#include "container/lossless_jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/lj92_encoder.h"

namespace {

using bytes = std::vector<uint8_t>;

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

decoded decode(const bytes& stream) {
    decoded r;
    lj92_decoder* d = nullptr;
    r.open_rc = lj92_decoder_open(&d, stream.data(), int(stream.size()), &r.x, &r.y, &r.p);
    if (r.open_rc != LJ92_OK) {
        EXPECT_EQ(d, nullptr);
        return r;
    }
    r.samples.assign(size_t(r.x) * size_t(r.y), 0xEEEE);
    r.decode_rc = lj92_decode_scan(d, r.samples.data());
    lj92_decoder_close(d);
    return r;
}

// Gaussian noise on a gradient, or uniform over the full range when sigma is 0.
std::vector<uint16_t> noisy_frame(int x, int y, int precision, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    const int top = (1 << precision) - 1;
    std::vector<uint16_t> v(size_t(x) * size_t(y));
    std::uniform_int_distribution<int> uniform(0, top);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int r = 0; r < y; r++)
        for (int c = 0; c < x; c++) {
            int s;
            if (sigma == 0) {
                s = uniform(rng);
            } else {
                const double base = top * (0.2 + 0.6 * (double(c) / x + double(r) / y) / 2);
                s = int(base + noise(rng));
            }
            v[size_t(r) * x + c] = uint16_t(std::clamp(s, 0, top));
        }
    return v;
}

struct Case {
    const char* name;
    std::function<bytes()> stream;
    int open_rc;
    int decode_rc;
    std::vector<uint16_t> samples;  // checked when non-empty
};

bytes truncated_noise(int predictor) {
    const std::vector<uint16_t> frame = noisy_frame(64, 32, 14, 0, 7);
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
        const decoded r = decode(c.stream());
        EXPECT_EQ(r.open_rc, c.open_rc);
        if (r.open_rc != LJ92_OK) continue;
        EXPECT_EQ(r.decode_rc, c.decode_rc);
        if (!c.samples.empty()) {
            EXPECT_EQ(r.samples, c.samples);
        }
    }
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
    const std::vector<uint16_t> frame = noisy_frame(t.x, t.y, t.precision, t.sigma, unsigned(t.predictor * 131 + t.x));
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

}  // namespace
