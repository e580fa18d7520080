#include "processing/chroma_smoothing.h"

#include <cstdio>
#include <cstring>

#include "common/malloc_ptr.h"
#include "processing/corrections.h"
#include "processing/frame_pool.h"
#include "processing/scratch_alloc.h"
#include "processing/selection.h"
#include "processing/wrap_int.h"

namespace {

constexpr int32_t MIN_GREEN_EV = 65536;  // a centre cell whose greens lie below two EV is left alone
constexpr int32_t MIN_LEVEL_EV = 32768;  // new red and blue must both lie above one EV
// Samples a raw-to-EV view holds above the black level. Above it (the dual-ISO
// preview's four-fold scale) a rewritten red or blue would be capped here, a
// colour shift in every highlight: such cells keep their samples.
constexpr int MAX_ABOVE_BLACK = 16383;

// Window offsets, in cells, from the centre cell.
struct cell_offset {
    int dy, dx;
};
constexpr cell_offset WINDOW_2[5] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
constexpr cell_offset WINDOW_3[9] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0},
                                     {0, 1},   {1, -1}, {1, 0},  {1, 1}};
constexpr cell_offset WINDOW_5[25] = {{-2, -2}, {-2, -1}, {-2, 0}, {-2, 1}, {-2, 2}, {-1, -2}, {-1, -1},
                                      {-1, 0},  {-1, 1},  {-1, 2}, {0, -2}, {0, -1}, {0, 0},   {0, 1},
                                      {0, 2},   {1, -2},  {1, -1}, {1, 0},  {1, 1},  {1, 2},   {2, -2},
                                      {2, -1},  {2, 0},   {2, 1},  {2, 2}};

// The source's red and blue differences from each cell's own green level, once
// per cell instead of once per window that holds it.
struct cell_differences {
    malloc_ptr<int32_t> red, blue;
    int64_t cells_per_row = 0;
};

inline int32_t green_level(const uint16_t* cell, int64_t width, raw2ev_view ev) {
    return wadd(ev[cell[1]], ev[cell[width]]) / 2;
}

bool compute_differences(int width, int height, const uint16_t* source, raw2ev_view ev, cell_differences& d) {
    const int64_t cw = width / 2, ch = height / 2;
    d.cells_per_row = cw;
    d.red.reset(static_cast<int32_t*>(scratch_malloc(size_t(cw * ch), sizeof(int32_t))));
    d.blue.reset(static_cast<int32_t*>(scratch_malloc(size_t(cw * ch), sizeof(int32_t))));
    if (!d.red || !d.blue) return false;
    int32_t* red = d.red.get();
    int32_t* blue = d.blue.get();
    corvex::frame_pool_for(ch, 8, [&](int64_t begin, int64_t end) {
        for (int64_t cy = begin; cy < end; cy++) {
            const uint16_t* row = source + 2 * cy * width;
            for (int64_t cx = 0; cx < cw; cx++) {
                const uint16_t* cell = row + 2 * cx;
                const int32_t g = green_level(cell, width, ev);
                red[cy * cw + cx] = wsub(ev[cell[0]], g);
                blue[cy * cw + cx] = wsub(ev[cell[width + 1]], g);
            }
        }
    });
    return true;
}

template <int N>
int window_median(int values[N]) {
    if constexpr (N == 5) return median_of_5(values);
    else if constexpr (N == 9) return median_of_9(values);
    else return median_of_25(values);
}

// Cells are visited at even y from 4 while y < height - 5 and at even x from 4
// while x < width - 4 (and x + 5 < width for the widest window, which reaches
// two cells right). Every read comes from source or from the differences made
// from it, so the rows of cells are independent.
template <int N>
void smooth(int width, int height, const uint16_t* source, uint16_t* frame, raw2ev_view ev, ev2raw_view ev2raw,
            int black, const cell_offset (&window)[N], bool wide) {
    const int first = 4;
    const int rows = height - 5 > first ? (height - 5 - first + 1) / 2 : 0;
    const int last_x = wide ? width - 6 : width - 5;  // largest x inside the column bounds
    const int cols = last_x >= first ? (last_x - first) / 2 + 1 : 0;
    if (rows <= 0 || cols <= 0) return;

    cell_differences d;
    if (!compute_differences(width, height, source, ev, d)) return;
    const int64_t w = width, cw = d.cells_per_row;
    const int32_t* red = d.red.get();
    const int32_t* blue = d.blue.get();
    const int bright = black + MAX_ABOVE_BLACK;

    corvex::frame_pool_for(rows, 4, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; r++) {
            const int64_t cy = first / 2 + r;
            for (int64_t c = 0; c < cols; c++) {
                const int64_t cx = first / 2 + c;
                const uint16_t* cell = source + 2 * cy * w + 2 * cx;
                const int32_t g = green_level(cell, w, ev);
                if (g < MIN_GREEN_EV) continue;
                if (cell[0] > bright || cell[1] > bright || cell[w] > bright || cell[w + 1] > bright) continue;
                int dr[N], db[N];
                for (int i = 0; i < N; i++) {
                    const int64_t k = (cy + window[i].dy) * cw + cx + window[i].dx;
                    dr[i] = red[k];
                    db[i] = blue[k];
                }
                const int32_t new_red = wadd(g, window_median<N>(dr));
                const int32_t new_blue = wadd(g, window_median<N>(db));
                if (new_red > MIN_LEVEL_EV && new_blue > MIN_LEVEL_EV) {
                    uint16_t* out = frame + 2 * cy * w + 2 * cx;
                    out[0] = ev2raw.to_raw(new_red, black);
                    out[w + 1] = ev2raw.to_raw(new_blue, black);
                }
            }
        }
    });
}

}  // namespace

void chroma_smooth_2x2(int width, int height, const uint16_t* source, uint16_t* frame, raw2ev_view raw2ev,
                       ev2raw_view ev2raw, int black) {
    smooth(width, height, source, frame, raw2ev, ev2raw, black, WINDOW_2, false);
}

void chroma_smooth_3x3(int width, int height, const uint16_t* source, uint16_t* frame, raw2ev_view raw2ev,
                       ev2raw_view ev2raw, int black) {
    smooth(width, height, source, frame, raw2ev, ev2raw, black, WINDOW_3, false);
}

void chroma_smooth_5x5(int width, int height, const uint16_t* source, uint16_t* frame, raw2ev_view raw2ev,
                       ev2raw_view ev2raw, int black) {
    smooth(width, height, source, frame, raw2ev, ev2raw, black, WINDOW_5, true);
}

void apply_chroma_smoothing(frame_headers* hdr, uint16_t* frame, int method) {
    const int width = hdr->rawi.width, height = hdr->rawi.height;
    const int black = hdr->rawi.raw_info.black_level;
    const raw2ev_view ev = get_raw2ev_lut(black);
    const ev2raw_view ev2raw = get_ev2raw_lut();
    if (!ev) return;
    const size_t samples = size_t(width) * size_t(height);
    malloc_ptr<uint16_t> source(static_cast<uint16_t*>(scratch_malloc(samples, sizeof(uint16_t))));
    if (!source) return;
    std::memcpy(source.get(), frame, samples * sizeof(uint16_t));
    switch (method) {
    case 2: chroma_smooth_2x2(width, height, source.get(), frame, ev, ev2raw, black); break;
    case 3: chroma_smooth_3x3(width, height, source.get(), frame, ev, ev2raw, black); break;
    case 5: chroma_smooth_5x5(width, height, source.get(), frame, ev, ev2raw, black); break;
    default: std::fprintf(stderr, "Unsupported chroma smooth method\n"); break;
    }
}
