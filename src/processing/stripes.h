// Vertical stripes: one gain per column position (column index modulo 8),
// measured once per clip and applied to every frame of it. The calls the
// frame producer makes are declared with the other corrections
// (processing/corrections.h); this is the rest of the module's surface.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "container/krx_blocks.h"
#include "processing/value_histogram.h"

// Bins per column position: bin b stands for the log2 ratio (b - 32768) / 32768.
constexpr int STRIPES_BINS = 65536;

// The detection's histograms, one per column position (0 and 1 stay empty);
// all eight or none.
struct stripes_histograms {
    value_histogram* position[8] = {};
    stripes_histograms();
    ~stripes_histograms();
    stripes_histograms(const stripes_histograms&) = delete;
    stripes_histograms& operator=(const stripes_histograms&) = delete;
    bool ok() const { return position[7] != nullptr; }
};

// One clip's gains, in the stripes list. Detection fills need_correction and
// coefficients under `detect_lock` and then sets `detected`; from then on the
// record never changes, so appliers read it without a lock.
struct stripes_record {
    stripes_record* next = nullptr;
    char* key = nullptr;  // the clip's container path, compared ASCII case-insensitively
    int32_t need_correction = 0;
    int32_t coefficients[8] = {};  // 16.16 gains per column position; 0 leaves the column
    std::mutex detect_lock;
    std::atomic<bool> detected{false};
};

// Adds one dithered log2 ratio of the levels a and b (above black) to the
// histogram of a column position, and counts it.
void stripes_add_sample(stripes_histograms& histograms, int32_t* counts, int position, const raw_format* raw, int a,
                        int b);

// Whether any of the gains of positions 2 to 7 lies outside 0.998..1.002.
int stripes_need_correction(const int32_t coefficients[8]);

// For tests: the records in the list, and the detections run since start.
size_t stripes_record_count();
int stripes_detection_count();
