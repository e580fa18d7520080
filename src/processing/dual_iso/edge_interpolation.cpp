/*
 * Estimates, for pixels at least two places from the border, the value that the exposure of the
 * other rows would have given. Control runs through dual_iso_interpolate_amaze_edge: rows are
 * mapped and stacked, the mosaic is demosaiced into three colour planes, and green is restored.
 * The planes are then used twice, first merged into a grey EV image on which a direction is chosen
 * per pixel, then read again along those directions to produce the estimates. The same row_map
 * links frame rows to stacked rows from the first stage to the last, so it must not change between
 * them.
 */
#include "processing/dual_iso/edge_interpolation.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/fault_cleanup.h"
#include "common/malloc_ptr.h"
#include "processing/amaze_demosaic.h"
#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/dual_iso/halfres_blend.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"

// The four points of an entry lie close to one line through the pixel: entry 0 moves two columns
// per row (-4 at row 2, 4 at row -2, 6 at row -3), entry 5 none. The score uses all four points,
// while dual_iso_edge_ev reads only the middle two, at indices 2 and 4. Those reach at most four
// columns sideways, which the five-column margin of the search covers.
const int edge_directions[edge_direction_count][8] = {
    {-4, 2, -2, 1, 4, -2, 6, -3},  //
    {-3, 2, -1, 1, 3, -2, 4, -3},  //
    {-2, 2, -1, 1, 2, -2, 3, -3},  //
    {-1, 2, -1, 1, 1, -2, 2, -3},  //
    {-1, 2, 0, 1, 1, -2, 1, -3},   //
    {0, 2, 0, 1, 0, -2, 0, -3},    //
    {1, 2, 0, 1, -1, -2, -1, -3},  //
    {1, 2, 1, 1, -1, -2, -2, -3},  //
    {2, 2, 1, 1, -2, -2, -3, -3},  //
    {3, 2, 1, 1, -3, -2, -4, -3},  //
    {4, 2, 2, 1, -4, -2, -6, -3},  //
};

namespace {

// Rows per piece of the pool's work: enough to outweigh the hand-off.
constexpr int64_t rows_per_piece = 8;

inline int32_t ev_of(const int32_t* raw2ev, int64_t v) {
    return raw2ev[std::clamp<int64_t>(v, 0, DUAL_ISO_RAW_MAX)];
}
// Entry 0 of the table holds code -0x50000, hence the subtraction after the clamp: code 0 is read
// from entry 327680.
inline int32_t raw_of(const int32_t* ev2raw, int64_t e) {
    return ev2raw[std::clamp<int64_t>(e, DUAL_ISO_EV_MIN, DUAL_ISO_EV_MAX) - DUAL_ISO_EV_MIN];
}

// A demosaiced value as a 20-bit sample: truncated, below 1 (or not a number) 0.
inline int32_t plane_sample(float v) {
    if (!(v >= 1.0f)) return 0;
    // Both limits are tested before the cast because converting a float outside the range of
    // int32_t is undefined. dual_iso_edge_ev uses the result as a table index without a clamp of
    // its own.
    if (v >= float(DUAL_ISO_RAW_MAX)) return DUAL_ISO_RAW_MAX;
    return int32_t(v);
}

// Even rows hold red at even columns and odd rows hold blue at odd columns; green has the
// remaining sites. edge_interpolate picks its plane by the same layout, so the two must agree.
inline bool green_site(int y, int x) { return (x & 1) != (y & 1); }

// The three term differences of direction d at the flat position n of the
// row's first point, with row step s*W: one column of the score's sum.
struct direction_taps {
    int64_t o1, o2, o3, o4;  // flat offsets of the four points
    int32_t term(const int32_t* e, int64_t n) const {
        const int32_t g1 = e[n + o1], g2 = e[n + o2], g3 = e[n + o3], g4 = e[n + o4];
        return std::abs(g1 - g2) + std::abs(g2 - g3) + std::abs(g3 - g4);
    }
};

// Turns a table entry into flat offsets. For d = 0 and s = 1 they are 2w - 4, w - 2, -2w + 4 and
// -3w + 6; s = -1 flips the row part only, so the column offsets keep their sign.
direction_taps taps_of(int d, int width, int s) {
    const int* t = edge_directions[d];
    const int64_t w = width;
    return {int64_t(s) * t[1] * w + t[0], int64_t(s) * t[3] * w + t[2], int64_t(s) * t[5] * w + t[4],
            int64_t(s) * t[7] * w + t[6]};
}

// Each step away from vertical costs 4096 codes, an eighth of an EV, up to 20480 at either end. In
// a flat area, where every sum is 0, this makes vertical win.
inline int32_t penalty(int d) { return std::abs(d - edge_vertical) * 4096; }

}  // namespace

// With flags {1, 0, 0, 1} and height 8, dark rows 1, 2, 5, 6 go to stacked rows 1 to 4 and bright
// rows 0, 3, 4, 7 to rows 6 to 9, so 10 is returned. Stacked rows 0 and 5 belong to no frame row
// and keep the caller's zeros.
int edge_stack_rows(const int* flags, int height, int* row_map) {
    int first_dark = -1, first_bright = -1;
    for (int y = 0; y < height; y++) {
        int& first = flags[y % 4] ? first_bright : first_dark;
        if (first < 0) first = y;
    }
    // Rows of one class alternate in parity (they come in adjacent pairs four
    // rows apart), so a block placed at the parity of its first row keeps the
    // colour order of every row.
    int next = first_dark < 0 ? 0 : first_dark % 2;
    for (int y = 0; y < height; y++)
        if (!flags[y % 4]) row_map[y] = next++;
    // Leaves one stacked row empty when the next free row has the wrong parity; without it the
    // bright block would have its colours swapped for the demosaic.
    if (first_bright >= 0 && next % 2 != first_bright % 2) next++;
    for (int y = 0; y < height; y++)
        if (flags[y % 4]) row_map[y] = next++;
    return next;
}

// Sites are classed by the frame row y, not the stacked row, which works because row_map keeps
// each row's parity. With black 8000, a green 10000 is stored as 9000. Each frame row has its own
// stacked row, so pieces never write to the same place.
void edge_stack_frame(const int32_t* frame, int width, int height, int black, const int* row_map, float* stacked) {
    corvex::frame_pool_for(height, rows_per_piece, [&](int64_t y0, int64_t y1) {
        for (int y = int(y0); y < int(y1); y++) {
            const int32_t* in = frame + int64_t(y) * width;
            float* out = stacked + int64_t(row_map[y]) * width;
            for (int x = 0; x < width; x++) {
                const int32_t v = in[x];
                out[x] = float(green_site(y, x) ? black + (v - black) / 2 : v);
            }
        }
    });
}

void edge_undo_halving(float* red, float* green, float* blue, int width, int rows, int black) {
    const float fblack = float(black), top = float(DUAL_ISO_RAW_MAX);
    // A NaN fails both comparisons and becomes 0, so the later integer casts and table lookups get
    // values in range.
    auto limit = [top](float v) { return v >= top ? top : (v > 0.0f ? v : 0.0f); };
    corvex::frame_pool_for(rows, rows_per_piece, [&](int64_t r0, int64_t r1) {
        for (int64_t i = r0 * width; i < r1 * width; i++) {
            // Undoes the halving before the limit is applied: with black 8000, 9000 becomes 10000
            // again. Limiting first would cut values whose doubled distance from black still has
            // to be formed.
            green[i] = limit((green[i] - fblack) * 2.0f + fblack);
            red[i] = limit(red[i]);
            blue[i] = limit(blue[i]);
        }
    });
}

void edge_grey_image(const float* red, const float* green, const float* blue, const int* row_map, int width,
                     int height, int32_t* grey) {
    corvex::frame_pool_for(height, rows_per_piece, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; y++) {
            // Frame order is restored here, so the search can address neighbouring frame rows
            // directly without row_map.
            const int64_t t = int64_t(row_map[y]) * width;
            int32_t* out = grey + y * width;
            for (int x = 0; x < width; x++)
                out[x] = int32_t(0.5f * green[t + x] + 0.25f * red[t + x] + 0.25f * blue[t + x]);
        }
    });
}

int32_t edge_direction_score(const int32_t* grey_ev, int width, int d, int x, int y, int s) {
    const direction_taps taps = taps_of(d, width, s);
    const int64_t n = int64_t(y) * width + x;
    int32_t score = penalty(d);
    // The window is eleven columns wide and each column adds three differences, 33 in all. With
    // codes spanning about 24 EV (786,432) the total stays near 26 million, well inside int32_t.
    for (int k = -5; k <= 5; k++) score += taps.term(grey_ev, n + k);
    return score;
}

// Each row is passed over twice: once to count and to find the first and last searched pixel, once
// to slide the sums between those two. The five-row margin exceeds the three rows the taps reach,
// so columns that spill past a row's end still land inside the image.
edge_search_counts edge_direction_search(const int32_t* frame, const int32_t* grey_ev, uint8_t* directions,
                                         int width, int height, const int* flags, int bright_clip,
                                         const double* curve) {
    std::atomic<int64_t> semi{0}, not_clipped{0}, deep{0}, not_shadow{0};
    const int rows = height - 10;
    corvex::frame_pool_for(rows, rows_per_piece, [&](int64_t r0, int64_t r1) {
        int64_t c_semi = 0, c_not_clipped = 0, c_deep = 0, c_not_shadow = 0;
        for (int y = int(r0) + 5; y < int(r1) + 5; y++) {
            const int32_t* row = frame + int64_t(y) * width;
            const bool bright = flags[y % 4] != 0;
            auto searched = [&](int x) {
                const int32_t v = row[x];
                // The mask keeps the curve index within the table's 0..0xFFFFF.
                return bright ? v >= bright_clip : curve[v & DUAL_ISO_RAW_MAX] <= 0.8;
            };
            int first = -1, last = -1, count = 0;
            for (int x = 5; x < width - 5; x++)
                if (searched(x)) {
                    if (first < 0) first = x;
                    last = x;
                    count++;
                }
            const int64_t others = int64_t(width - 10) - count;
            if (bright) {
                c_semi += count;
                c_not_clipped += others;
            } else {
                c_deep += count;
                c_not_shadow += others;
            }
            // Tested after the counting, so a row with nothing to search still adds to the totals
            // while its directions stay as they were on entry.
            if (first < 0) continue;

            const int s = edge_side(flags, y);
            direction_taps taps[edge_direction_count];
            int32_t sum[edge_direction_count];
            const int64_t base = int64_t(y) * width;
            for (int d = 0; d < edge_direction_count; d++) {
                taps[d] = taps_of(d, width, s);
                sum[d] = 0;
                // Full sums are formed once, at the first searched column; later columns are
                // reached by sliding alone.
                for (int k = -5; k <= 5; k++) sum[d] += taps[d].term(grey_ev, base + first + k);
            }
            uint8_t* out = directions + base;
            for (int x = first;; x++) {
                if (searched(x)) {
                    int32_t best = INT32_MAX;
                    int best_d = edge_vertical;
                    for (int d = 0; d < edge_direction_count; d++) {
                        // The penalty is added at comparison time and kept out of sum, which must
                        // hold the bare window total for the slide to work. The strict comparison
                        // keeps the lower d on a tie.
                        const int32_t score = sum[d] + penalty(d);
                        if (score < best) {
                            best = score;
                            best_d = d;
                        }
                    }
                    out[x] = uint8_t(best_d);
                }
                if (x == last) break;
                // Slide each window one column: the sums stay exact in integers.
                const int64_t enter = base + x + 6, leave = base + x - 5;
                // Runs for skipped pixels too, since each sum must match the window of the next
                // column. The window at x covers x - 5 to x + 5, so moving on adds x + 6 and drops
                // x - 5.
                for (int d = 0; d < edge_direction_count; d++)
                    sum[d] += taps[d].term(grey_ev, enter) - taps[d].term(grey_ev, leave);
            }
        }
        // Pieces count in local variables and add to the shared atomics once, at their end, so
        // threads do not contend for them per pixel.
        semi += c_semi;
        not_clipped += c_not_clipped;
        deep += c_deep;
        not_shadow += c_not_shadow;
    });
    edge_search_counts c;
    c.semi_overexposed = semi;
    c.not_clipped = not_clipped;
    c.deep_shadow = deep;
    c.not_in_shadow = not_shadow;
    return c;
}

// Weights follow distance: the point one row away counts twice as much as the one two rows away.
// Codes 30000 at the near point and 60000 at the far one give (60000 + 60000) / 3 = 40000.
int dual_iso_edge_ev(const float* const* plane, const int* row_map, int d, int x, int y, int s,
                     const int32_t* raw2ev) {
    const int32_t a = plane_sample(plane[row_map[y + s]][x + edge_directions[d][2]]);
    const int32_t b = plane_sample(plane[row_map[y - 2 * s]][x + edge_directions[d][4]]);
    return (raw2ev[b] + 2 * raw2ev[a]) / 3;
}

void edge_interpolate(const int32_t* frame, int32_t* dark, int32_t* bright, int width, int height, const int* flags,
                      const uint8_t* directions, const float* const* red, const float* const* green,
                      const float* const* blue, const int* row_map, const int32_t* raw2ev, const int32_t* ev2raw) {
    // The two-row margin is what y + s and y - 2 * s need for either side sign. The two-column
    // margin suffices near the edges because unsearched pixels there hold direction 5, and
    // directions 4 to 6 shift by at most one column in the points read.
    corvex::frame_pool_for(height - 4, rows_per_piece, [&](int64_t r0, int64_t r1) {
        for (int y = int(r0) + 2; y < int(r1) + 2; y++) {
            const int64_t base = int64_t(y) * width;
            const bool is_bright = flags[y % 4] != 0;
            int32_t* own = (is_bright ? bright : dark) + base;
            int32_t* other = (is_bright ? dark : bright) + base;
            const int s = edge_side(flags, y);
            for (int x = 2; x < width - 2; x++) {
                const float* const* plane = (y & 1) == 0 ? ((x & 1) == 0 ? red : green) : ((x & 1) ? blue : green);
                const int d = directions[base + x];
                const int e1 = dual_iso_edge_ev(plane, row_map, d, x, y, s, raw2ev);
                // At the ends of the table the missing neighbour is replaced by d itself: for d =
                // 10, e2 equals e1 and the weights become 3 to 1.
                const int e2 = dual_iso_edge_ev(plane, row_map, std::min(d + 1, 10), x, y, s, raw2ev);
                const int e3 = dual_iso_edge_ev(plane, row_map, std::max(d - 1, 0), x, y, s, raw2ev);
                // The mean is taken in EV codes and only then converted back to a 20-bit value, so
                // ratios to black are averaged rather than plain differences.
                other[x] = raw_of(ev2raw, (2 * e1 + e2 + e3) / 4);
                own[x] = frame[base + x];
            }
        }
    });
}

namespace {

// Working memory of one call, zero-filled, freed on every path (and after a fault).
struct edge_work {
    fault_guarded_block row_map_block, stacked_block, planes_block, grey_block, directions_block, rows_block;
    int* row_map = nullptr;
    float* stacked = nullptr;
    float* plane[3] = {};
    int32_t* grey = nullptr;
    uint8_t* directions = nullptr;
    float** rows[4] = {};  // row addresses: stacked, red, green, blue

    bool allocate(int width, int height) {
        // The two extra rows cover the largest height edge_stack_rows can return, one skipped row
        // before each block.
        const size_t w = size_t(width), h = size_t(height), hs = h + 2;
        row_map_block.reset(scratch_calloc(h, sizeof(int)));
        stacked_block.reset(scratch_calloc(hs * w, sizeof(float)));
        planes_block.reset(scratch_calloc(3 * hs * w, sizeof(float)));
        grey_block.reset(scratch_calloc(h * w, sizeof(int32_t)));
        // Left unfilled, because the caller sets every entry to edge_vertical before the search.
        directions_block.reset(scratch_malloc(h * w, 1));
        rows_block.reset(scratch_calloc(4 * hs, sizeof(float*)));
        // Checked together, before any pointer is derived from the blocks.
        if (!row_map_block || !stacked_block || !planes_block || !grey_block || !directions_block || !rows_block)
            return false;
        row_map = static_cast<int*>(row_map_block.get());
        stacked = static_cast<float*>(stacked_block.get());
        for (int k = 0; k < 3; k++) plane[k] = static_cast<float*>(planes_block.get()) + k * hs * w;
        grey = static_cast<int32_t*>(grey_block.get());
        directions = static_cast<uint8_t*>(directions_block.get());
        float** all = static_cast<float**>(rows_block.get());
        for (int k = 0; k < 4; k++) {
            rows[k] = all + k * hs;
            float* start = k == 0 ? stacked : plane[k - 1];
            for (size_t r = 0; r < hs; r++) rows[k][r] = start + r * w;
        }
        return true;
    }
};

// The base is the pixels of one class inside the search margins, so the bright and the dark
// percentage each refer to their own rows and not to the whole frame.
double share(int64_t part, int64_t rest) { return 100.0 * double(part) / double(part + rest); }

}  // namespace

// Every return of 0 comes before edge_interpolate, the only stage that writes to dark and bright,
// which is why a failure leaves both untouched.
int dual_iso_interpolate_amaze_edge(raw_format geometry, const int32_t* frame, int32_t* dark, int32_t* bright,
                                    int black, int white, int bright_clip, const int* flags) {
    const int width = geometry.raw_width, height = geometry.raw_height;
    if (width < edge_min_size || height < edge_min_size) return 0;
    edge_work w;
    if (!w.allocate(width, height)) return 0;
    float* const red = w.plane[0];
    float* const green = w.plane[1];
    float* const blue = w.plane[2];

    const int stacked_rows = edge_stack_rows(flags, height, w.row_map);
    edge_stack_frame(frame, width, height, black, w.row_map, w.stacked);
    {
        // Held for the demosaic alone and released before the table lock is taken.
        fault_guarded_lock hold(amaze_demosaic_lock);
        if (!amaze_demosaic(w.rows[0], w.rows[1], w.rows[2], w.rows[3], width, stacked_rows)) return 0;
    }
    edge_undo_halving(red, green, blue, width, stacked_rows, black);
    std::printf("Edge-directed interpolation...\n");
    edge_grey_image(red, green, blue, w.row_map, width, height, w.grey);
    // Pixels the search skips or cannot reach keep this value, and edge_interpolate reads a
    // direction for those as well.
    std::memset(w.directions, edge_vertical, size_t(width) * size_t(height));

    // Stays in scope to the end of the function, since raw2ev and ev2raw point into the shared set
    // and another black level could rebuild it once the lock is released.
    dual_iso_tables_lock tables(DUAL_ISO_TABLES_EDGE, black, white);
    const int32_t* raw2ev = tables.raw2ev();
    // The search compares EVs only, so the grey image is turned into EV once.
    corvex::frame_pool_for(int64_t(width) * height, int64_t(1) << 16, [&](int64_t i0, int64_t i1) {
        // Converted in place: from here on grey holds EV codes, no longer 20-bit values. Each
        // entry depends on itself only, so the pieces may run in any order.
        for (int64_t i = i0; i < i1; i++) w.grey[i] = ev_of(raw2ev, w.grey[i]);
    });
    edge_search_counts counts;
    {
        // Taken second, after the table lock, the order all users of the curve must keep to avoid
        // a deadlock. The scope spans both the call that supplies the curve and the search that
        // reads it.
        fault_guarded_lock curve_hold(dual_iso_fullres_curve().lock);
        counts = edge_direction_search(frame, w.grey, w.directions, width, height, flags, bright_clip,
                                       get_fullres_curve(black));
    }
    std::printf("Semi-overexposed: %.02f%%\n", share(counts.semi_overexposed, counts.not_clipped));
    std::printf("Deep shadows    : %.02f%%\n", share(counts.deep_shadow, counts.not_in_shadow));
    edge_interpolate(frame, dark, bright, width, height, flags, w.directions, w.rows[1], w.rows[2], w.rows[3],
                     w.row_map, raw2ev, tables.ev2raw());
    return 1;
}
