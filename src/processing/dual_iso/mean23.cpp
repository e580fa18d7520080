/*
 * Splits the interleaved frame into a complete dark and a complete bright image, then merges them
 * into one full-resolution image. In each row the measured pixels go to the image of the row's own
 * class, and the other image gets values made from nearby rows of the other class. Interpolation
 * covers the interior and a separate pass fills the edges; both write rows 2, H - 4 and H - 3, so
 * whichever runs last decides those.
 */
#include "processing/dual_iso/mean23.h"

#include <cstdio>

#include "processing/dual_iso/dual_iso_tables.h"
#include "processing/frame_pool.h"

void dual_iso_interpolate_mean23(raw_format geometry, const int32_t* frame, int32_t* dark, int32_t* bright,
                                 int black, int white, int bright_clip, const int* flags) {
    const int W = geometry.raw_width, H = geometry.raw_height;
    std::printf("Interpolation   : mean23\n");
    dual_iso_tables_lock t(DUAL_ISO_TABLES_MEAN23, black, white);
    // Values made in a bright row are dark values, which clip at white; those
    // made in a dark row are bright values, which clip at the bright clip level.
    const int32_t clip_of_bright_row = t.ev(white), clip_of_dark_row = t.ev(bright_clip);
    // Each row reads the frame and writes only its own row of the two images.
    corvex::frame_pool_for(H > 4 ? H - 4 : 0, 8, [&](int64_t r0, int64_t r1) {
        for (int64_t i = r0 + 2; i < r1 + 2; i++) {
            const bool bright_row = flags[i % 4] != 0;
            int32_t* own = (bright_row ? bright : dark) + i * W;
            int32_t* other = (bright_row ? dark : bright) + i * W;
            const int32_t l = bright_row ? clip_of_bright_row : clip_of_dark_row;
            // Points to the adjacent row of the other class. With flags 1, 1, 0, 0, row 4 is
            // followed by another bright row, so s = -1: the near row is 3 and the far row is 6.
            // Row 5 gets s = 1, with near row 6 and far row 3.
            const int64_t s = (flags[(i + 1) % 4] != 0) == bright_row ? -1 : 1;
            const int32_t* row = frame + i * W;
            const int32_t* up2 = row - 2 * int64_t(W);
            const int32_t* down2 = row + 2 * int64_t(W);
            const int32_t* far_row = row - 2 * s * W;  // other class, two rows away
            const int32_t* near_row = row + s * W;     // other class, adjacent
            // Even rows have red in even columns and green in odd ones; odd rows have green in
            // even columns and blue in odd ones.
            const int odd = int(i & 1);
            for (int k = 2; k < W - 3; k += 2) {
                own[k] = row[k];
                own[k + 1] = row[k + 1];
                const int c = k + odd;      // red or blue site
                const int g = k + 1 - odd;  // green site
                other[c] = t.raw(clipped_mean_of_2(t.ev(up2[c]), t.ev(down2[c]), l));
                // Greens shift by one column between adjacent rows, so the near row supplies two
                // diagonal greens and the far row one in the same column.
                other[g] = t.raw(clipped_mean_of_3(t.ev(far_row[g]), t.ev(near_row[g - 1]), t.ev(near_row[g + 1]), l));
            }
        }
    });
}

void dual_iso_fill_borders(raw_format geometry, const int32_t* frame, int32_t* dark, int32_t* bright,
                           const int* flags) {
    const int64_t W = geometry.raw_width, H = geometry.raw_height;
    auto own = [&](int64_t r) { return (flags[r % 4] ? bright : dark) + r * W; };
    auto other = [&](int64_t r) { return (flags[r % 4] ? dark : bright) + r * W; };
    auto row = [&](int64_t r) { return frame + r * W; };
    for (int64_t r = 0; r < 3 && r < H; r++)
        for (int64_t c = 0; c < W; c++) {
            own(r)[c] = row(r)[c];
            // Two rows away lies the other class with the same colour, so a plain copy fits.
            other(r)[c] = row(r + 2)[c];
        }
    for (int64_t r = H - 4 < 0 ? 0 : H - 4; r < H; r++)
        for (int64_t c = 0; c < W; c++) {
            own(r)[c] = row(r)[c];
            other(r)[c] = row(r - 2)[c];
        }
    for (int64_t r = 2; r < H; r++) {
        for (int64_t c = 0; c < 2; c++) {
            own(r)[c] = row(r)[c];
            other(r)[c] = row(r - 2)[c];
        }
        // Stepping back two columns keeps the colour. This loop runs after the row loops, so its
        // values replace theirs at the sides of row 2 and of the bottom rows.
        for (int64_t c = W - 3; c < W; c++) {
            own(r)[c] = row(r)[c - 2];
            other(r)[c] = row(r - 2)[c - 2];
        }
    }
}

void dual_iso_fullres_reconstruct(raw_format geometry, int32_t* fullres, const int32_t* dark, const int32_t* bright,
                                  int bright_clip, const int* flags) {
    const int64_t W = geometry.raw_width, H = geometry.raw_height;
    std::printf("Full-res reconstruction...\n");
    corvex::frame_pool_for(H, 16, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; r++) {
            const int64_t base = r * W;
            if (flags[r % 4]) {
                for (int64_t x = 0; x < W; x++) {
                    int32_t v = bright[base + x];
                    // A clipped bright value is only a lower bound, so the dark value replaces it
                    // when larger: with a clip of 1000, bright 1000 and dark 1500 give 1500, but
                    // dark 900 leaves 1000.
                    if (v >= bright_clip && dark[base + x] > v) v = dark[base + x];
                    fullres[base + x] = v;
                }
            } else {
                for (int64_t x = 0; x < W; x++) fullres[base + x] = dark[base + x];
            }
        }
    });
}
