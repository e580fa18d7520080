#include "processing/stripes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/ascii_case.h"
#include "processing/corrections.h"
#include "processing/frame_pool.h"

namespace {

// The stripes list. The lock covers the links and the walk; detection of a
// record runs under the record's own lock, so producers of other clips are
// never held up by it. Lock order: image-buffer entry, then these.
std::mutex g_list_lock;
stripes_record* g_head = nullptr;
stripes_record* g_tail = nullptr;
std::atomic<int> g_detections{0};

stripes_record* find_locked(const char* path) {
    for (stripes_record* r = g_head; r; r = r->next)
        if (ascii_equal_nocase(r->key, path)) return r;
    return nullptr;
}

// Samples a level pair only when both lie this far above black.
constexpr int MIN_LEVEL = 32;

struct weighted_pair {
    int reference, measured, weight;  // indices into p0..p9
};
// Even positions against the even references of this group and the next,
// odd ones against the odd; the nearer reference weighs more.
constexpr weighted_pair PAIRS[] = {
    {0, 2, 3}, {8, 2, 1}, {1, 3, 3}, {9, 3, 1}, {0, 4, 2}, {8, 4, 2},
    {1, 5, 2}, {9, 5, 2}, {0, 6, 1}, {8, 6, 3}, {1, 7, 1}, {9, 7, 3},
};

// Samples applied per piece of pool work (a multiple of 8, so the position
// of a sample stays its index modulo 8 in every piece).
constexpr int64_t APPLY_GRAIN = 1 << 16;

}  // namespace

stripes_histograms::stripes_histograms() {
    for (value_histogram*& h : position) {
        h = value_histogram_create(STRIPES_BINS - 1);
        if (!h) return;
    }
}

stripes_histograms::~stripes_histograms() {
    for (value_histogram* h : position) value_histogram_destroy(h);
}

stripes_record* stripes_find(const char* path) {
    if (!path) return nullptr;
    std::lock_guard<std::mutex> lock(g_list_lock);
    stripes_record* r = find_locked(path);
    // A record not measured yet is for stripes_new and stripes_detect to
    // finish; its coefficients may still be being written.
    return r && r->detected.load(std::memory_order_acquire) ? r : nullptr;
}

stripes_record* stripes_new(const char* path) {
    if (!path) return nullptr;
    std::lock_guard<std::mutex> lock(g_list_lock);
    // Two producers of one new clip both miss in stripes_find: the second gets
    // the first one's record, so a clip never has two.
    if (stripes_record* existing = find_locked(path)) return existing;
    stripes_record* r = new (std::nothrow) stripes_record;
    if (!r) return nullptr;
    r->key = strdup(path);
    if (!r->key) {
        delete r;
        return nullptr;
    }
    // Linked only when complete: a walker never sees a half-made record.
    if (g_tail)
        g_tail->next = r;
    else
        g_head = r;
    g_tail = r;
    return r;
}

void stripes_add_sample(stripes_histograms& histograms, int32_t* counts, int position, const raw_format* raw, int a,
                        int b) {
    if (std::max(a, b) > raw->white_level * 0.6666666666666666) return;
    const int r1 = rand() % 1024;
    const int r2 = rand() % 1024;
    const double da = r1 / 1024.0 + a - 0.5;
    const double db = r2 / 1024.0 + b - 0.5;
    const float ratio = float(da / db);
    // The ratio is single precision, its logarithm double (std::log of a float would be float).
    const double bin = std::log(double(ratio)) * 1.4426950408889634 * 65536 * 0.5 + 32768;
    // Clamped before the conversion: a ratio out of range must not overflow it.
    const int j = !(bin >= 1) ? 0 : bin > 65535 ? 65535 : int(bin);
    histograms.position[position]->counters[j]++;
    counts[position]++;
}

int stripes_need_correction(const int32_t coefficients[8]) {
    for (int k = 2; k < 8; k++) {
        const double g = coefficients[k] / 65536.0;
        if (g < 0.998 || g > 1.002) return 1;
    }
    return 0;
}

void stripes_detect(const frame_headers* hdr, stripes_record* record, const uint16_t* frame) {
    if (!hdr || !record || !frame) return;
    // Producers of the same clip that arrive meanwhile wait here, then find it done.
    std::lock_guard<std::mutex> lock(record->detect_lock);
    if (record->detected.load(std::memory_order_relaxed)) return;
    // Without its histograms the record stays unmeasured: a later frame tries again.
    stripes_histograms hist;
    if (!hist.ok()) return;
    int32_t counts[8] = {};
    const int width = hdr->rawi.width, height = hdr->rawi.height;
    const raw_format& raw = hdr->rawi.raw_info;
    const int black = raw.black_level;
    for (int y = 0; y < height; y++) {
        const uint16_t* row = frame + size_t(y) * size_t(width);
        for (int x = 0; x < width - 10; x += 8) {
            int p[10];
            for (int k = 0; k < 10; k++) p[k] = int(row[x + k]) - black;
            for (const weighted_pair& pair : PAIRS) {
                const int a = p[pair.reference], b = p[pair.measured];
                if (std::min(a, b) < MIN_LEVEL) continue;
                for (int w = 0; w < pair.weight; w++)
                    stripes_add_sample(hist, counts, pair.measured, &raw, a, b);
            }
        }
    }
    const int threshold = raw.frame_size / 128;
    for (int k = 0; k < 8; k++) {
        // A position without samples keeps its coefficient even when the
        // threshold is 0 or less: its median would be a meaningless bin 0.
        if (counts[k] < threshold || counts[k] == 0) continue;
        const uint32_t* h = hist.position[k]->counters;
        const int64_t half = counts[k] / 2;
        int64_t sum = 0;
        int j = 0;
        for (; j < STRIPES_BINS; j++) {
            sum += h[j];
            if (sum >= half) break;
        }
        record->coefficients[k] = int32_t(std::pow(2.0, (j - 32768) / 32768.0) * 65536);
    }
    record->coefficients[0] = 65536;
    record->coefficients[1] = 65536;
    record->need_correction = stripes_need_correction(record->coefficients);
    g_detections.fetch_add(1, std::memory_order_relaxed);
    record->detected.store(true, std::memory_order_release);
}

void stripes_apply(const frame_headers* hdr, stripes_record* record, uint16_t* frame, uint64_t sample_count) {
    if (!hdr || !record || !frame || !record->detected.load(std::memory_order_acquire)) return;
    if (!record->need_correction || hdr->rawi.width % 8 != 0) return;
    const int black = hdr->rawi.raw_info.black_level;
    // A white level beyond the 16-bit range (a scaled or damaged header) would
    // let results wrap in the samples.
    const double white = std::min(hdr->rawi.raw_info.white_level, 65535);
    const int32_t* coef = record->coefficients;
    const int64_t lowest_changed = int64_t(black) + 64;
    const int64_t n = int64_t(sample_count);
    corvex::frame_pool_for((n + 7) / 8, APPLY_GRAIN / 8, [&](int64_t g0, int64_t g1) {
        for (int64_t i = g0 * 8; i < std::min(g1 * 8, n); i++) {
            const int32_t c = coef[i % 8];
            const int v = frame[i];
            if (c == 0 || v <= lowest_changed) continue;
            double r = (v - black) * double(c) / 65536.0 + black;
            if (r > white) r = white;
            frame[i] = r > 0 ? uint16_t(r) : 0;
        }
    });
}

void stripes_free_all() {
    std::lock_guard<std::mutex> lock(g_list_lock);
    for (stripes_record* r = g_head; r;) {
        stripes_record* next = r->next;
        std::free(r->key);
        delete r;
        r = next;
    }
    g_head = g_tail = nullptr;
}

size_t stripes_record_count() {
    std::lock_guard<std::mutex> lock(g_list_lock);
    size_t n = 0;
    for (stripes_record* r = g_head; r; r = r->next) n++;
    return n;
}

int stripes_detection_count() { return g_detections.load(); }
