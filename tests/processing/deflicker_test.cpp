#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "pixel_frames.h"
#include "processing/corrections.h"
#include "processing/scratch_alloc.h"

namespace {

using corvex::test::record_for;

struct bias {
    int32_t num, den;
    bool operator==(const bias&) const = default;
};
std::ostream& operator<<(std::ostream& o, const bias& b) { return o << "{" << b.num << ", " << b.den << "}"; }

// A frame whose odd positions hold `median` and whose even positions hold
// something else, which the step must not see.
bias deflicker(int black, int target, uint16_t median, int bits = 14, size_t samples = 1000,
               uint16_t even = 9999) {
    std::vector<uint16_t> frame(samples);
    for (size_t i = 0; i < samples; i++) frame[i] = i % 2 ? median : even;
    frame_headers hdr = record_for(40, 25, black, bits);
    hdr.rawi.raw_info.exposure_bias_num = 123;
    hdr.rawi.raw_info.exposure_bias_den = 7;
    compute_deflicker_exposure(&hdr, target, frame.data(), samples * 2);
    return {hdr.rawi.raw_info.exposure_bias_num, hdr.rawi.raw_info.exposure_bias_den};
}

TEST(Deflicker, BiasIsTheBaseTwoLogOfTheLevelRatioIn10000thsOfAnEV) {
    struct Case {
        int black, target;
        uint16_t median;
        int32_t num;
    };
    const Case cases[] = {
        {2048, 3048, 2298, 20000},    // four times as far above black: +2 EV
        {2048, 2298, 3048, -20000},
        {2048, 2500, 2500, 0},
        {2048, 3000, 2500, 10746},    // ln of the single-precision ratio, truncated
        {2048, 2247, 3594, -29577},   // a ratio kept in double precision gives -29576
        {2048, 14638, 2078, 87131},   // a single-precision logarithm gives 87130
        {2048, 3000, 2048, INT_MIN},  // median at black
        {2048, 2048, 2500, INT_MIN},  // target at black
        {2048, 1000, 2500, INT_MIN},  // target below black
        {2048, -5, 2500, INT_MIN},    // a negative target from the web page
        {2048, 3000, 1000, INT_MIN},  // median below black, target above
        {2048, 1000, 1000, 0},        // both below black: the ratio is positive
        {0, 200, 100, 10000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deflicker(c.black, c.target, c.median), (bias{c.num, 10000}))
            << c.black << " " << c.target << " " << c.median;
}

TEST(Deflicker, MedianCountsOnlyOddPositionsUpToTheDepthsRange) {
    // Even positions at 0 or far above do not move the median.
    EXPECT_EQ(deflicker(2048, 3000, 2500, 14, 1000, 0).num, 10746);
    EXPECT_EQ(deflicker(2048, 3000, 2500, 14, 1001, 16383).num, 10746);
    // 14 bits count up to 16385; 16 and more (and 0) up to 65535 instead of a
    // maximum that wraps, so a 60000 sample is its own median.
    EXPECT_EQ(deflicker(0, 60000, 30000, 16).num, 10000);
    EXPECT_EQ(deflicker(0, 60000, 30000, 0).num, 10000);
    EXPECT_EQ(deflicker(0, 60000, 30000, 40).num, 10000);
    // A 14-bit frame with samples beyond its depth counts them at 16385.
    EXPECT_EQ(deflicker(1, 16385 * 2 - 1, 30000, 14).num, 10000);
}

TEST(Deflicker, EvenCountsLeaveTheTotalOneShortOfTheSamplesCounted) {
    // Four samples: positions 1 and 3 are counted, the total is 3 / 2 = 1, so
    // the first value whose running sum exceeds 0 is the median.
    std::vector<uint16_t> frame{0, 2148, 0, 2500};
    frame_headers hdr = record_for(2, 2, 2048);
    compute_deflicker_exposure(&hdr, 2248, frame.data(), 8);
    EXPECT_EQ(hdr.rawi.raw_info.exposure_bias_num, 10000);  // median 2148, half as far as the target
    // One sample or none: nothing is counted, the median is 0.
    for (uint64_t bytes : {2u, 0u}) {
        frame_headers h = record_for(1, 1, 2048);
        compute_deflicker_exposure(&h, 1024, frame.data(), bytes);
        EXPECT_EQ(h.rawi.raw_info.exposure_bias_num, -10000) << bytes;  // (1024 - 2048) / (0 - 2048)
    }
}

TEST(Deflicker, NoMemoryForTheHistogramLeavesTheBias) {
    scratch_fail_allocations(true);
    const bias got = deflicker(2048, 3048, 2298);
    scratch_fail_allocations(false);
    EXPECT_EQ(got, (bias{123, 7}));
}

}  // namespace
