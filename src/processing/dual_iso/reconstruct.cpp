#include "processing/dual_iso/reconstruct.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <semaphore>

#include "common/fault_cleanup.h"
#include "common/malloc_ptr.h"
#include "processing/corrections.h"
#include "processing/dual_iso/exposure_match.h"
#include "processing/dual_iso/final_blend.h"
#include "processing/dual_iso/dual_iso_analysis.h"
#include "processing/dual_iso/edge_interpolation.h"
#include "processing/dual_iso/halfres_blend.h"
#include "processing/dual_iso/mean23.h"
#include "processing/focus_pixels.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"

namespace {

// The frame sizes the border rules and the windows need on the mean23 path.
constexpr int MIN_WIDTH = 5;
constexpr int MIN_HEIGHT = 7;
constexpr int INTERPOLATION_EDGE_DIRECTED = 0;

// Bounds the reconstructions that hold their working images at the same time:
// the step locks serialise most of the work anyway, and a few hundred MB per
// 5.7K frame times every FUSE thread would exhaust memory.
std::counting_semaphore<DUAL_ISO_CONCURRENT_RECONSTRUCTIONS> g_slots(DUAL_ISO_CONCURRENT_RECONSTRUCTIONS);

std::atomic<int> g_running{0}, g_peak{0};

void release_slot(void*, uint64_t) {
    g_running--;
    g_slots.release();
}

// One slot held for a scope, and let go after a processor fault as well.
class reconstruction_slot {
public:
    reconstruction_slot() {
        g_slots.acquire();
        fault_cleanup_push(release_slot, &g_slots);
        const int running = ++g_running;
        for (int peak = g_peak.load(); running > peak && !g_peak.compare_exchange_weak(peak, running);) {
        }
    }
    ~reconstruction_slot() {
        fault_cleanup_pop(release_slot, &g_slots);
        release_slot(nullptr, 0);
    }
    reconstruction_slot(const reconstruction_slot&) = delete;
    reconstruction_slot& operator=(const reconstruction_slot&) = delete;
};

// Byte layout of the working memory in one block: each part starts on a
// 64-byte boundary. Every size is 64-bit and checked.
struct workspace_layout {
    bool ok = true;
    uint64_t total = 0;

    uint64_t add(uint64_t count, uint64_t element_size) {
        uint64_t bytes = 0, start = (total + 63) & ~uint64_t(63);
        if (start < total || __builtin_mul_overflow(count, element_size, &bytes) ||
            __builtin_add_overflow(start, bytes, &total))
            ok = false;
        return start;
    }
};

struct workspace {
    int32_t* frame = nullptr;
    int32_t* dark = nullptr;
    int32_t* bright = nullptr;
    int32_t* fullres = nullptr;
    int32_t* fullres_smooth = nullptr;
    int32_t* halfres = nullptr;
    int32_t* halfres_smooth = nullptr;
    uint16_t* clip_map = nullptr;
    uint16_t* alias_map = nullptr;  // none unless the alias map is built
    int32_t* chroma_scratch = nullptr;
    exposure_match_scratch match{};
};

struct workspace_offsets {
    uint64_t frame, dark, bright, fullres, fullres_smooth, halfres, halfres_smooth, clip_map, alias_map, chroma;
    uint64_t match_dark, match_bright, match_list, pair_dark, pair_bright, hits;
    exposure_match_sizes match;
};

bool smooths(int chroma_smooth) { return chroma_smooth == 2 || chroma_smooth == 3 || chroma_smooth == 5; }

// The alias map only steers the full-resolution image into the final blend,
// so without one it is not built.
bool builds_alias_map(int fullres, int alias_map) { return fullres && alias_map; }

// The smoothed images are their own storage only when they can differ from
// their sources; otherwise they are the sources themselves.
workspace_layout plan(int W, int H, int fullres, int alias_map, int chroma_smooth, workspace_offsets* o) {
    workspace_layout l;
    const uint64_t N = uint64_t(W) * uint64_t(H);
    o->frame = l.add(N, 4);
    o->dark = l.add(N, 4);
    o->bright = l.add(N, 4);
    o->fullres = l.add(N, 4);
    o->halfres = l.add(N, 4);
    o->fullres_smooth = chroma_smooth != 0 && fullres ? l.add(N, 4) : o->fullres;
    o->halfres_smooth = chroma_smooth != 0 ? l.add(N, 4) : o->halfres;
    o->clip_map = l.add(N, 2);
    o->alias_map = l.add(builds_alias_map(fullres, alias_map) ? N : 0, 2);
    o->chroma = l.add(smooths(chroma_smooth) ? uint64_t(dual_iso_chroma_scratch_size(W, H)) : 0, 4);
    o->match = exposure_match_scratch_sizes(W, H);
    o->match_dark = l.add(uint64_t(o->match.positions), 4);
    o->match_bright = l.add(uint64_t(o->match.positions), 4);
    o->match_list = l.add(uint64_t(o->match.list_capacity), 4);
    o->pair_dark = l.add(uint64_t(o->match.pair_capacity), 4);
    o->pair_bright = l.add(uint64_t(o->match.pair_capacity), 4);
    o->hits = l.add(GAIN_STEPS, 4);
    if (l.total > uint64_t(PTRDIFF_MAX)) l.ok = false;
    return l;
}

// Zero-filled working memory, recorded so that an operation guard frees it
// after a fault; empty when it cannot be had.
bool allocate(int W, int H, int fullres, int alias_map, int chroma_smooth, fault_guarded_block& block,
              workspace& w) {
    workspace_offsets o;
    workspace_layout l = plan(W, H, fullres, alias_map, chroma_smooth, &o);
    if (!l.ok) return false;
    void* p = scratch_calloc(1, size_t(l.total));
    if (!p) return false;
    block.reset(p);
    char* base = static_cast<char*>(p);
    auto i32 = [base](uint64_t off) { return reinterpret_cast<int32_t*>(base + off); };
    w.frame = i32(o.frame);
    w.dark = i32(o.dark);
    w.bright = i32(o.bright);
    w.fullres = i32(o.fullres);
    w.fullres_smooth = i32(o.fullres_smooth);
    w.halfres = i32(o.halfres);
    w.halfres_smooth = i32(o.halfres_smooth);
    w.clip_map = reinterpret_cast<uint16_t*>(base + o.clip_map);
    if (builds_alias_map(fullres, alias_map)) w.alias_map = reinterpret_cast<uint16_t*>(base + o.alias_map);
    w.chroma_scratch = i32(o.chroma);
    w.match = {i32(o.match_dark), i32(o.match_bright), i32(o.match_list), i32(o.pair_dark),
               i32(o.pair_bright), i32(o.hits), o.match.positions, o.match.list_capacity,
               o.match.pair_capacity};
    return true;
}

double log2_of_float(double v) { return std::log2(double(float(v))); }

// What the driver refuses before anything changes: a frame the border rules
// and windows do not fit (on the edge-directed path, the demosaic's and the
// direction search's), and a negative black level (the tables would be
// indexed outside).
bool accepted(int width, int height, int black, int interpolation_method) {
    const bool edge = interpolation_method == INTERPOLATION_EDGE_DIRECTED;
    return black >= 0 && width >= (edge ? edge_min_size : MIN_WIDTH) && height >= (edge ? edge_min_size : MIN_HEIGHT);
}

// The edge-directed path still has edge_min_size rows once a frame that
// starts with a green-blue row has lost that row.
bool edge_rows_after_shift(raw_format copy, const uint16_t* frame) {
    return copy.raw_height > edge_min_size || dual_iso_check_rggb(copy, frame);
}

int64_t clamp_to_int(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v; }

}  // namespace

raw_format dual_iso_working_copy(const frame_headers* hdr) {
    raw_format c = hdr->rawi.raw_info;
    c.raw_width = c.pitch = c.active_right = hdr->rawi.width;
    c.raw_height = c.active_bottom = hdr->rawi.height;
    c.active_top = c.active_left = 0;
    return c;
}

uint64_t dual_iso_working_bytes(int width, int height, int fullres, int alias_map, int chroma_smooth) {
    if (width <= 0 || height <= 0) return 0;
    workspace_offsets o;
    workspace_layout l = plan(width, height, fullres, alias_map, chroma_smooth, &o);
    return l.ok ? l.total : 0;
}

int dual_iso_peak_reconstructions() { return g_peak.load(); }

void dual_iso_to_20bit_into(raw_format copy, const uint16_t* frame, int32_t* working_frame) {
    const int64_t N = int64_t(copy.raw_width) * copy.raw_height;
    corvex::frame_pool_for(N, 1 << 16, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; p++) working_frame[p] = int32_t(frame[p] & 0x3FFF) << 6;
    });
}

int32_t* dual_iso_to_20bit(raw_format copy, const uint16_t* frame) {
    if (copy.raw_width <= 0 || copy.raw_height <= 0) return nullptr;
    const uint64_t N = uint64_t(copy.raw_width) * uint64_t(copy.raw_height);
    if (N > SIZE_MAX) return nullptr;
    auto* w = static_cast<int32_t*>(scratch_malloc(size_t(N), 4));
    if (w) dual_iso_to_20bit_into(copy, frame, w);
    return w;
}

void dual_iso_to_16bit(raw_format copy, uint16_t* frame, const int32_t* working_frame) {
    const int64_t N = int64_t(copy.raw_width) * copy.raw_height;
    corvex::frame_pool_for(N, 1 << 16, [&](int64_t p0, int64_t p1) {
        for (int64_t p = p0; p < p1; p++) {
            const double v = uint32_t(working_frame[p]) / 16.0 + 0.5;
            frame[p] = v >= 65535 ? 65535 : uint16_t(v);
        }
    });
}

int dual_iso_reconstruct(raw_format copy, uint16_t* frame, int interpolation_method, int fullres, int alias_map,
                         int chroma_smooth) {
    if (copy.raw_width <= 0 || copy.raw_height <= 0) return 0;
    if (!accepted(copy.raw_width, copy.raw_height, copy.black_level, interpolation_method)) return 0;

    // A frame that starts with a green-blue row is worked on from its second row.
    const int rggb = dual_iso_check_rggb(copy, frame);
    if (!rggb) {
        frame += copy.pitch;
        copy.raw_height -= 1;
        copy.active_top += 1;
        copy.active_bottom -= 1;
    }
    if (interpolation_method == INTERPOLATION_EDGE_DIRECTED && copy.raw_height < edge_min_size) return 0;
    int flags[4] = {0, 0, 0, 0};
    if (!dual_iso_detect_pattern(copy, frame, rggb, flags)) return 0;

    copy.black_level *= 64;
    copy.white_level = int32_t(clamp_to_int(int64_t(copy.white_level) * 64));
    const int black = copy.black_level;
    int dark_white14 = 0, bright_white14 = 0;
    dual_iso_white_levels(copy, frame, &dark_white14, &bright_white14, flags);
    const int white = dark_white14 * 64;
    copy.white_level = white;
    const int bright_white = bright_white14 * 64;

    double noise[4], lowest = 0, highest = 0, log2_lowest = 0, log2_highest = 0;
    dual_iso_noise_levels(copy, frame, noise, &lowest, &highest, &log2_lowest, &log2_highest);

    const int W = copy.raw_width, H = copy.raw_height;
    reconstruction_slot slot;
    fault_guarded_block block;
    workspace w;
    if (!allocate(W, H, fullres, alias_map, chroma_smooth, block, w)) {
        std::printf("Not enough memory for the dual ISO reconstruction\n");
        return 0;
    }

    dual_iso_to_20bit_into(copy, frame, w.frame);
    const int dark_noise = int(lowest * 64);
    const double dark_noise_ev = 6 + log2_lowest;
    const double bright_noise_ev = 6 + log2_highest;

    double iso_difference = 0;
    int bright_clip = bright_white;
    if (!dual_iso_exposure_match(copy, w.frame, &iso_difference, &bright_clip, flags, &w.match)) return 0;

    const double dark_range = log2_of_float(white - black) - dark_noise_ev;
    const double bright_range = log2_of_float(bright_white - black) - bright_noise_ev;
    std::printf("Dynamic range   : %.02f (+) %.02f => %.02f EV (in theory)\n", dark_range, bright_range,
                bright_range + iso_difference);

    if (interpolation_method == INTERPOLATION_EDGE_DIRECTED) {
        if (!dual_iso_interpolate_amaze_edge(copy, w.frame, w.dark, w.bright, black, white, bright_clip, flags))
            return 0;
    } else {
        dual_iso_interpolate_mean23(copy, w.frame, w.dark, w.bright, black, white, bright_clip, flags);
    }
    dual_iso_fill_borders(copy, w.frame, w.dark, w.bright, flags);
    if (fullres) dual_iso_fullres_reconstruct(copy, w.fullres, w.dark, w.bright, bright_clip, flags);

    if (!dual_iso_halfres_blend(copy, w.fullres, w.fullres_smooth, w.halfres, w.halfres_smooth, w.alias_map, w.dark,
                                w.bright, w.clip_map, dark_noise, bright_clip, iso_difference, dark_range, black,
                                white, chroma_smooth, w.chroma_scratch))
        return 0;

    const double noise_before = dual_iso_black_noise(copy, frame);
    // Without a full-resolution image the final blend keeps the smoothed
    // half-resolution image: mixing in the empty image would pull every
    // brighter pixel toward 0.
    dual_iso_final_blend(copy, w.frame, fullres ? w.fullres : nullptr, fullres ? w.fullres_smooth : nullptr,
                         w.halfres_smooth, w.dark, w.bright, w.clip_map, w.alias_map, black, white, dark_noise);
    const double noise_after = dual_iso_black_noise(copy, frame);
    std::printf("Noise level     : %.02f (20-bit), ideally %.02f\n", noise_after, noise_before);
    std::printf("Dynamic range   : %.02f EV (cooked)\n", log2_of_float(white - black) - log2_of_float(noise_after));

    dual_iso_to_16bit(copy, frame, w.frame);
    return 1;
}

int dual_iso_full(frame_headers* hdr, uint16_t* frame, int interpolation_method, int fullres, int alias_map,
                  int chroma_smooth) {
    try {
        const raw_format copy = dual_iso_working_copy(hdr);
        if (!accepted(copy.raw_width, copy.raw_height, copy.black_level, interpolation_method)) return 0;
        if (interpolation_method == INTERPOLATION_EDGE_DIRECTED && !edge_rows_after_shift(copy, frame)) return 0;
        if (!dual_iso_detect(copy, frame)) return 0;
        fix_focus_pixels(hdr, frame, FOCUS_PIXELS_ROWS_ONLY);
        if (!dual_iso_reconstruct(copy, frame, interpolation_method, fullres, alias_map, chroma_smooth)) return 0;
        hdr->rawi.raw_info.black_level = int32_t(clamp_to_int(int64_t(hdr->rawi.raw_info.black_level) * 4));
        hdr->rawi.raw_info.white_level = int32_t(clamp_to_int(int64_t(hdr->rawi.raw_info.white_level) * 4));
        return 1;
    } catch (...) {
        return 0;
    }
}
