// Bad pixels: isolated cold and hot samples repaired in place from their eight
// neighbours of the same Bayer colour, two rows or columns away.
#include <cstdint>

#include "processing/corrections.h"
#include "processing/ev_tables.h"
#include "processing/frame_pool.h"
#include "processing/wrap_int.h"

namespace {

constexpr int BORDER = 6;           // rows and columns on every side that are never changed
constexpr int COLD_MARGIN = 96;     // raw levels below black that make a pixel cold
constexpr int HOT_MARGIN = 96;      // raw levels above black a hot pixel must reach
constexpr int32_t HOT_EV = 65536;   // two EV above the second brightest neighbour
constexpr int32_t AGGRESSIVE_EV = 32768;

inline void sort2(int& a, int& b) {
    const int lo = a < b ? a : b;
    b = a < b ? b : a;
    a = lo;
}

// The 4th, 3rd and 2nd largest of eight values, with multiplicity: Batcher's
// sorting network for eight, whose comparisons that only feed the smallest three
// and the largest the compiler drops. Without branches, so noisy frames cost
// what flat ones do.
struct upper_ranks {
    int m4, m3, m2;
};
inline upper_ranks upper_ranks_of_8(int v[8]) {
    sort2(v[0], v[1]); sort2(v[2], v[3]); sort2(v[4], v[5]); sort2(v[6], v[7]);
    sort2(v[0], v[2]); sort2(v[1], v[3]); sort2(v[4], v[6]); sort2(v[5], v[7]);
    sort2(v[1], v[2]); sort2(v[5], v[6]);
    sort2(v[0], v[4]); sort2(v[1], v[5]); sort2(v[2], v[6]); sort2(v[3], v[7]);
    sort2(v[2], v[4]); sort2(v[3], v[5]);
    sort2(v[1], v[2]); sort2(v[3], v[4]); sort2(v[5], v[6]);
    return {v[4], v[5], v[6]};
}

struct bad_pixel_pass {
    uint16_t* frame;
    int width, height;
    int black;
    bool aggressive;
    raw2ev_view ev;

    // One Bayer phase: every neighbour of a pixel has the pixel's own colour, so
    // the four phases are independent chains. Within a phase the scan is in
    // raster order and in place: neighbours above and to the left are already
    // repaired when a pixel is tested.
    void run_phase(int phase_y, int phase_x) const {
        // In 64 bits: a black level from a damaged header may lie near INT32_MIN.
        const int64_t cold = int64_t(black) - COLD_MARGIN;
        const int64_t hot = int64_t(black) + HOT_MARGIN;
        const int64_t w = width;
        for (int y = BORDER + phase_y; y < height - BORDER; y += 2) {
            uint16_t* row = frame + y * w;
            const uint16_t* up = row - 2 * w;
            const uint16_t* down = row + 2 * w;
            for (int x = BORDER + phase_x; x < width - BORDER; x += 2) {
                const int p = row[x];
                int n[8] = {up[x - 2], up[x], up[x + 2], row[x - 2], row[x + 2], down[x - 2], down[x], down[x + 2]};
                const upper_ranks m = upper_ranks_of_8(n);
                if (p < cold) {
                    row[x] = uint16_t(m.m4);
                } else if (p > hot) {
                    const int32_t ep = ev[p];
                    const int32_t above_m2 = wsub(ep, ev[m.m2]);
                    if (above_m2 > HOT_EV ||
                        (aggressive && (above_m2 > AGGRESSIVE_EV || wsub(ep, ev[m.m3]) > AGGRESSIVE_EV)))
                        row[x] = uint16_t(m.m3);
                }
            }
        }
    }
};

}  // namespace

void fix_bad_pixels(frame_headers* hdr, uint16_t* frame, int aggressive) {
    const int width = hdr->rawi.width, height = hdr->rawi.height;
    const int black = hdr->rawi.raw_info.black_level;
    const raw2ev_view ev = get_raw2ev_lut(black);
    if (!ev) return;
    if (width < 2 * BORDER + 1 || height < 2 * BORDER + 1) return;
    const bad_pixel_pass pass{frame, width, height, black, aggressive == 1, ev};
    corvex::frame_pool_for(4, 1, [&](int64_t begin, int64_t end) {
        for (int64_t phase = begin; phase < end; phase++) pass.run_phase(int(phase / 2), int(phase % 2));
    });
}
