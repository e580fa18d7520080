// Deflicker: the exposure bias, in 1/10000 EV, that would bring the frame's
// median level to the target; the samples stay as they are.
#include <climits>
#include <cmath>

#include "processing/corrections.h"
#include "processing/value_histogram.h"

namespace {

// Counters for every value a sample of that width can take, and one beyond; a
// depth whose 2^bits + 1 does not fit the counter range counts up to 65535.
uint16_t histogram_max(int bits) { return bits >= 1 && bits <= 15 ? uint16_t((1 << bits) + 1) : uint16_t(65535); }

}  // namespace

void compute_deflicker_exposure(frame_headers* hdr, int target, const uint16_t* frame, uint64_t size_in_bytes) {
    raw_format& raw = hdr->rawi.raw_info;
    const int black = uint16_t(raw.black_level);
    value_histogram* histogram = value_histogram_create(histogram_max(raw.bits_per_pixel));
    if (!histogram) return;

    // Only the samples at odd positions are counted, and the total is one short
    // of them for an even count: the median's threshold depends on both.
    uint64_t n = size_in_bytes / 2;
    if (n > UINT32_MAX) n = UINT32_MAX;
    if (n > 0) value_histogram_add(histogram, frame + 1, uint32_t(n - 1), 1);
    const int median = value_histogram_median(histogram);
    value_histogram_destroy(histogram);

    const float ratio = float(double(int64_t(target) - black) / double(median - black));
    int32_t numerator = INT32_MIN;
    if (ratio > 0 && std::isfinite(ratio))
        numerator = int32_t(std::log(double(ratio)) * 1.4426950408889634 * 10000);
    raw.exposure_bias_num = numerator;
    raw.exposure_bias_den = 10000;
}
