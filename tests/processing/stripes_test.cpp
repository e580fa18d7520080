#include "processing/stripes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "processing/corrections.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"

namespace {

constexpr int BLACK = 2048, WHITE = 16383, LEVEL = 2000;

uint32_t next(uint32_t& s) { return s = s * 1664525u + 1013904223u; }

struct clip_frame {
    frame_headers hdr{};
    std::vector<uint16_t> samples;
};

// A w x h field at black + level with +-noise, each column's height above
// black multiplied by the gain of its position.
clip_frame field(int w, int h, int level, const double (&gains)[8], int noise = 0, uint32_t seed = 3) {
    clip_frame f;
    f.hdr.rawi.width = uint16_t(w);
    f.hdr.rawi.height = uint16_t(h);
    f.hdr.rawi.raw_info.black_level = BLACK;
    f.hdr.rawi.raw_info.white_level = WHITE;
    f.hdr.rawi.raw_info.frame_size = w * h * 14 / 8;
    f.samples.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int n = noise ? int(next(seed) >> 16) % (2 * noise + 1) - noise : 0;
            f.samples[size_t(y) * w + x] = uint16_t(std::lround(BLACK + (level + n) * gains[x % 8]));
        }
    return f;
}

constexpr double NO_GAINS[8] = {1, 1, 1, 1, 1, 1, 1, 1};
constexpr double PLANTED[8] = {1, 1, 1, 0.95, 1, 1, 1.04, 1};

// What the frame producer does for a frame of a clip with stripes on.
stripes_record* produce(const char* clip, clip_frame& f) {
    stripes_record* s = stripes_find(clip);
    if (!s) {
        s = stripes_new(clip);
        if (!s) return nullptr;
        stripes_detect(&f.hdr, s, f.samples.data());
    }
    stripes_apply(&f.hdr, s, f.samples.data(), f.samples.size());
    return s;
}

double column_mean(const clip_frame& f, int x) {
    const int w = f.hdr.rawi.width, h = f.hdr.rawi.height;
    double sum = 0;
    for (int y = 0; y < h; y++) sum += f.samples[size_t(y) * w + x];
    return sum / h;
}

class Stripes : public testing::Test {
protected:
    void TearDown() override { stripes_free_all(); }
};

TEST_F(Stripes, PlantedGainsAreMeasuredAndRemoved) {
    clip_frame f = field(64, 32, LEVEL, PLANTED, 20);
    stripes_record* s = produce("/src/A001.KRX", f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->need_correction, 1);
    for (int k = 0; k < 8; k++)
        EXPECT_NEAR(s->coefficients[k] / 65536.0, 1 / PLANTED[k], 0.002 / PLANTED[k]) << "position " << k;
    const clip_frame unstriped = field(64, 32, LEVEL, NO_GAINS, 20);  // the same noise
    for (int x = 0; x < 64; x++) EXPECT_NEAR(column_mean(f, x), column_mean(unstriped, x), 2.0) << "column " << x;
}

// Detection on a field without stripes finds every gain inside the band, and
// the frame stays byte for byte, even its samples above the white level.
TEST_F(Stripes, FlatFieldIsLeftByteIdentical) {
    clip_frame f = field(64, 32, LEVEL, NO_GAINS, 20);
    f.samples[3] = f.samples[64 * 5 + 8] = 17000;
    const auto before = f.samples;
    stripes_record* s = produce("/src/flat.KRX", f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->need_correction, 0);
    EXPECT_TRUE(f.samples == before);
}

TEST_F(Stripes, WidthsNotAMultipleOfEightAreNeverChanged) {
    clip_frame f = field(60, 32, LEVEL, PLANTED, 5);
    const auto before = f.samples;
    ASSERT_NE(produce("/src/narrow.KRX", f), nullptr);
    EXPECT_EQ(stripes_record_count(), 1u);
    EXPECT_EQ(stripes_find("/src/narrow.KRX")->need_correction, 1);
    EXPECT_TRUE(f.samples == before);
}

// A dark first frame (every level below 32 above black) measures nothing:
// positions 2 to 7 keep coefficient 0 and stay as they are on every later
// frame, while 0 and 1 (gain 1) only limit samples to the white level.
TEST_F(Stripes, DarkFirstFrameLeavesPositionsUncorrected) {
    for (int frame_size : {64 * 32 * 14 / 8, 0, -5}) {  // 0 and below: no threshold at all
        clip_frame dark = field(64, 32, 20, NO_GAINS, 5);
        dark.hdr.rawi.raw_info.frame_size = frame_size;
        stripes_record* s = produce("/src/dark.KRX", dark);
        ASSERT_NE(s, nullptr);
        for (int k = 2; k < 8; k++) EXPECT_EQ(s->coefficients[k], 0) << "position " << k << ", size " << frame_size;
        EXPECT_EQ(s->need_correction, 1);

        clip_frame bright = field(64, 32, LEVEL, PLANTED, 5);
        bright.samples[0] = bright.samples[9] = 16500;  // above white at positions 0 and 1
        bright.samples[2] = 16500;
        const auto before = bright.samples;
        produce("/src/dark.KRX", bright);
        for (size_t i = 0; i < before.size(); i++) {
            const uint16_t expected = i % 8 < 2 && before[i] > WHITE ? WHITE : before[i];
            ASSERT_EQ(bright.samples[i], expected) << "sample " << i << ", size " << frame_size;
        }
        stripes_free_all();
    }
}

TEST_F(Stripes, ApplyLimits) {
    stripes_record s;
    s.coefficients[0] = s.coefficients[1] = 65536;
    for (int k = 2; k < 8; k++) s.coefficients[k] = 131069;  // about x2
    s.coefficients[5] = 0;
    s.need_correction = 1;
    s.detected = true;
    struct Case {
        int white, position, value, expected;
    };
    const Case cases[] = {
        {WHITE, 2, BLACK + 64, BLACK + 64},           // at black + 64: unchanged
        {WHITE, 2, BLACK + 65, int(65 * 131069 / 65536.0) + BLACK},
        {WHITE, 3, BLACK + 100, int(100 * 131069 / 65536.0) + BLACK},
        {WHITE, 4, 15000, WHITE},                     // limited to white
        {WHITE, 5, 15000, 15000},                     // coefficient 0: left
        {WHITE, 0, 16500, WHITE},                     // gain 1, above white
        {WHITE, 1, 9000, 9000},
        {100000, 2, 60000, 65535},                    // white beyond 16 bits: 65535
        {65535, 2, 40000, 65535},
    };
    for (const Case& c : cases) {
        frame_headers hdr{};
        hdr.rawi.width = 8;
        hdr.rawi.height = 1;
        hdr.rawi.raw_info.black_level = BLACK;
        hdr.rawi.raw_info.white_level = c.white;
        std::vector<uint16_t> row(8, 0);
        row[size_t(c.position)] = uint16_t(c.value);
        stripes_apply(&hdr, &s, row.data(), row.size());
        EXPECT_EQ(row[size_t(c.position)], c.expected) << "position " << c.position << " value " << c.value;
    }
    // Nothing at all while no correction is needed, not even above white.
    s.need_correction = 0;
    frame_headers hdr{};
    hdr.rawi.width = 8;
    hdr.rawi.height = 1;
    hdr.rawi.raw_info.black_level = BLACK;
    hdr.rawi.raw_info.white_level = WHITE;
    std::vector<uint16_t> row(8, 17000);
    stripes_apply(&hdr, &s, row.data(), row.size());
    EXPECT_EQ(row, std::vector<uint16_t>(8, 17000));
}

TEST_F(Stripes, CorrectionBand) {
    struct Case {
        int32_t coefficient;
        int need;
    };
    const Case cases[] = {{65404, 1}, {65405, 0}, {65536, 0}, {65667, 0}, {65668, 1}, {0, 1}};
    for (const Case& c : cases)
        for (int k = 2; k < 8; k++) {
            int32_t coef[8] = {65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536};
            coef[k] = c.coefficient;
            EXPECT_EQ(stripes_need_correction(coef), c.need) << c.coefficient << " at " << k;
        }
    int32_t outside_measured[8] = {0, 0, 65536, 65536, 65536, 65536, 65536, 65536};
    EXPECT_EQ(stripes_need_correction(outside_measured), 0) << "positions 0 and 1 are not looked at";
}

TEST_F(Stripes, SamplesAreDitheredLogRatios) {
    int32_t counts[8] = {};
    raw_format raw{};
    raw.white_level = 3000;  // two thirds: 2000
    struct Case {
        int a, b;
        int lowest_bin, highest_bin;  // -1: nothing added
    };
    const Case cases[] = {
        {1000, 1000, 32768 - 48, 32768 + 48},  // dither of +-0.5 on both: log2 within +-0.00144
        {2000, 1000, 65536 - 36, 65535},       // ratio 2: at or near the last bin
        {1000, 2000, 0, 36},                   // ratio 0.5: at or near bin 0
        {2001, 1000, -1, -1},                  // above two thirds of white
        {1000, 2001, -1, -1},
    };
    for (const Case& c : cases) {
        stripes_histograms hist;
        ASSERT_TRUE(hist.ok());
        std::fill(counts, counts + 8, 0);
        for (int i = 0; i < 200; i++) stripes_add_sample(hist, counts, 4, &raw, c.a, c.b);
        if (c.lowest_bin < 0) {
            EXPECT_EQ(counts[4], 0) << c.a << "/" << c.b;
            continue;
        }
        EXPECT_EQ(counts[4], 200);
        int64_t inside = 0;
        for (int b = c.lowest_bin; b <= c.highest_bin; b++) inside += hist.position[4]->counters[b];
        EXPECT_EQ(inside, 200) << c.a << "/" << c.b;
    }
}

// The bin is the double-precision logarithm of the ratio rounded to single
// precision. Pairs are picked where a single-precision logarithm would land one
// bin off; the dither the call draws is known by seeding the generator first.
TEST_F(Stripes, BinIsTheDoubleLogarithmOfTheSingleRatio) {
    raw_format raw{};
    raw.white_level = WHITE;
    stripes_histograms hist;
    ASSERT_TRUE(hist.ok());
    int32_t counts[8] = {};
    int told_apart = 0;
    for (unsigned seed = 1; seed < 1000 && told_apart < 5; seed++) {
        std::srand(seed);
        const int r1 = std::rand() % 1024, r2 = std::rand() % 1024;
        for (int a = 64; a < 400; a++)
            for (int b = a - 20; b <= a + 20; b++) {
                const float ratio = float((r1 / 1024.0 + a - 0.5) / (r2 / 1024.0 + b - 0.5));
                const int bin = int(std::log(double(ratio)) * 1.4426950408889634 * 65536 * 0.5 + 32768);
                const int single = int(std::log(ratio) * 1.4426950408889634 * 65536 * 0.5 + 32768);
                if (bin == single) continue;
                const uint32_t before = hist.position[2]->counters[bin];
                std::srand(seed);
                stripes_add_sample(hist, counts, 2, &raw, a, b);
                EXPECT_EQ(hist.position[2]->counters[bin], before + 1) << a << "/" << b << " seed " << seed;
                told_apart++;
            }
    }
    EXPECT_GE(told_apart, 5);
    EXPECT_EQ(counts[2], told_apart);
}

TEST_F(Stripes, KeysIgnoreLetterCase) {
    clip_frame f = field(64, 32, LEVEL, PLANTED, 5);
    stripes_record* s = produce("/src/Day1/A001.KRX", f);
    EXPECT_EQ(stripes_find("/SRC/day1/a001.krx"), s);
    EXPECT_EQ(stripes_find("/src/Day1/A002.KRX"), nullptr);
    EXPECT_EQ(stripes_record_count(), 1u);
}

// A record that was made but never measured (its detection could not get its
// histograms) is measured by the next frame of the clip, not duplicated.
TEST_F(Stripes, UnmeasuredRecordIsMeasuredByTheNextFrame) {
    stripes_record* made = stripes_new("/src/B.KRX");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(stripes_find("/src/B.KRX"), nullptr);
    clip_frame f = field(64, 32, LEVEL, PLANTED, 5);
    const int detections = stripes_detection_count();
    EXPECT_EQ(produce("/src/B.KRX", f), made);
    EXPECT_EQ(stripes_detection_count(), detections + 1);
    EXPECT_EQ(stripes_find("/src/B.KRX"), made);
    EXPECT_EQ(stripes_record_count(), 1u);
}

// Without its 2 MiB of histograms a detection leaves the record unmeasured
// and nothing is applied; the next frame of the clip measures it.
TEST_F(Stripes, DetectionWithoutHistogramsAppliesNothing) {
    clip_frame f = field(64, 32, LEVEL, PLANTED, 5);
    const auto before = f.samples;
    scratch_fail_allocations(true);
    stripes_record* s = produce("/src/C.KRX", f);
    scratch_fail_allocations(false);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->detected.load());
    EXPECT_EQ(stripes_find("/src/C.KRX"), nullptr);
    EXPECT_TRUE(f.samples == before);
    EXPECT_EQ(produce("/src/C.KRX", f), s);
    EXPECT_TRUE(s->detected.load());
    EXPECT_FALSE(f.samples == before);
}

// Eight producers of one new clip at once: one record, one detection, and
// every frame corrected with the same finished gains.
TEST_F(Stripes, EightProducersOfOneNewClip) {
    constexpr int THREADS = 8;
    const clip_frame input = field(256, 64, LEVEL, PLANTED, 20);
    std::vector<clip_frame> frames(THREADS, input);
    std::vector<stripes_record*> got(THREADS);
    const int detections = stripes_detection_count();
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = produce("/src/Busy.KRX", frames[t]);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(stripes_record_count(), 1u);
    EXPECT_EQ(stripes_detection_count(), detections + 1);
    for (int t = 0; t < THREADS; t++) {
        EXPECT_EQ(got[t], got[0]);
        EXPECT_TRUE(frames[t].samples == frames[0].samples) << "thread " << t;
    }
    EXPECT_NE(frames[0].samples, input.samples);
}

TEST_F(Stripes, ApplyingGivesTheSameBytesForAnyThreadCount) {
    const clip_frame input = field(1024, 256, LEVEL, PLANTED, 30);
    clip_frame first = input;
    stripes_record* s = produce("/src/Wide.KRX", first);
    ASSERT_NE(s, nullptr);
    const int all = int(std::max(2u, std::thread::hardware_concurrency()));
    for (int threads : {1, 2, all}) {
        corvex::frame_pool_thread_limit limit(threads);
        clip_frame f = input;
        stripes_apply(&f.hdr, s, f.samples.data(), f.samples.size());
        EXPECT_TRUE(f.samples == first.samples) << threads << " threads";
    }
}

TEST_F(Stripes, FreeAllEmptiesTheList) {
    for (const char* clip : {"/a.KRX", "/b.KRX", "/c.KRX"}) {
        clip_frame f = field(64, 16, LEVEL, NO_GAINS);
        produce(clip, f);
    }
    EXPECT_EQ(stripes_record_count(), 3u);
    stripes_free_all();
    EXPECT_EQ(stripes_record_count(), 0u);
    EXPECT_EQ(stripes_find("/a.KRX"), nullptr);
}

}  // namespace
