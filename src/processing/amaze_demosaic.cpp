#include "processing/amaze_demosaic.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

std::mutex amaze_demosaic_lock;

namespace {

constexpr int TS = 160;    // tile size
constexpr int TSH = 80;    // entries per row of a half array (one per pixel pair)
constexpr int BORDER = 16;
constexpr int STEP = TS - 2 * BORDER;

constexpr float eps = 1e-5f;
constexpr float eps2 = 1e-10f;
constexpr float arthresh = 0.75f;   // ratio-corrected estimates only within this of 1
constexpr float highlight = 0.8f;   // above this the plain estimates are used
constexpr float clip_pt = 1.0f;
constexpr float in_scale = 1.0f / 65535.0f;
constexpr float out_scale = 65535.0f;
static_assert(in_scale == 1.5259022e-05f);

constexpr size_t full_bytes = sizeof(float) * TS * TS;
constexpr size_t half_bytes = sizeof(float) * TS * TSH;
constexpr size_t flag_bytes = TS * TSH;
constexpr size_t gap = 64;
constexpr size_t block_bytes = 22 * 4 * TS * TS + TS * TSH + 23 * 64 + 63;

inline float sq(float v) { return v * v; }
inline bool is_green(int r, int c) { return ((r ^ c) & 1) != 0; }
// v limited to the interval between a and b.
inline float clampf(float v, float a, float b) {
    float lo = a < b ? a : b, hi = a < b ? b : a;
    return v < lo ? lo : (v > hi ? hi : v);
}
inline float minf(float a, float b) { return b < a ? b : a; }
inline int half(int r, int c) { return r * TSH + (c >> 1); }
// First red/blue column at or after c in row r.
inline int rb_start(int r, int c) { return c + ((r ^ c) & 1); }

// The working arrays of one call, carved from one block in a fixed order. They persist
// from tile to tile: near a tile's edges some stages read entries no stage of that tile
// wrote, and those must hold what the previous tile left there.
struct work {
    float *G, *Q, *V, *H, *dv, *dh, *dvp, *dhp, *D2;
    float *W, *C0, *C1, *P, *M, *S, *curv, *Fv, *Fh, *Em, *Ep, *x, *Pw, *Bm, *Bp;
    uint8_t* nyq;
};

work carve(void* block) {
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
    auto take = [&p](size_t bytes, size_t after) {
        char* a = p;
        p += bytes + after;
        return a;
    };
    auto full = [&] { return reinterpret_cast<float*>(take(full_bytes, gap)); };
    auto halfa = [&](size_t after = gap) { return reinterpret_cast<float*>(take(half_bytes, after)); };
    work w;
    w.G = full(); w.Q = full(); w.V = full(); w.H = full();
    w.dv = full(); w.dh = full(); w.dvp = full(); w.dhp = full(); w.D2 = full();
    w.W = halfa();
    w.C0 = halfa(0);  // the two colour-difference planes are adjacent
    w.C1 = halfa();
    w.P = halfa(); w.M = halfa(); w.S = halfa();
    w.curv = full(); w.Fv = full(); w.Fh = full();
    w.Em = halfa(); w.Ep = halfa();
    w.x = full();
    w.Pw = halfa(); w.Bm = halfa(); w.Bp = halfa();
    w.nyq = reinterpret_cast<uint8_t*>(take(flag_bytes, gap));
    return w;
}

struct tile {
    int top, left, rr1, cc1, rrmin, ccmin, rrmax, ccmax;
};

// Stage 0: scaled input with mirrored borders; green sites also seed G.
void fill(const work& w, const tile& t, const float* const* raw, int width, int height) {
    auto put = [&](int r, int c, float v) {
        const float s = v * in_scale;
        w.x[r * TS + c] = s;
        if (is_green(r, c)) w.G[r * TS + c] = s;
    };
    const int T = t.top, L = t.left;
    // A short last tile has fewer than 16 rows or columns beyond the image; mirroring
    // all 16 would run past the tile into the next row or the next array.
    const int nb = t.rr1 - t.rrmax < BORDER ? t.rr1 - t.rrmax : BORDER;
    const int nr = t.cc1 - t.ccmax < BORDER ? t.cc1 - t.ccmax : BORDER;
    for (int r = t.rrmin; r < t.rrmax; r++)
        for (int c = t.ccmin; c < t.ccmax; c++) put(r, c, raw[T + r][L + c]);
    if (t.rrmin > 0)
        for (int r = 0; r < BORDER; r++)
            for (int c = t.ccmin; c < t.ccmax; c++) put(r, c, raw[BORDER - r][L + c]);
    if (t.rrmax < t.rr1)
        for (int r = 0; r < nb; r++)
            for (int c = t.ccmin; c < t.ccmax; c++) put(t.rrmax + r, c, raw[height - 2 - r][L + c]);
    if (t.ccmin > 0)
        for (int r = t.rrmin; r < t.rrmax; r++)
            for (int c = 0; c < BORDER; c++) put(r, c, raw[T + r][BORDER - c]);
    if (t.ccmax < t.cc1)
        for (int r = t.rrmin; r < t.rrmax; r++)
            for (int c = 0; c < nr; c++) put(r, t.ccmax + c, raw[T + r][width - 2 - c]);
    // The top and left corners mirror about image row and column 8, not 0.
    if (t.rrmin > 0 && t.ccmin > 0)
        for (int r = 0; r < BORDER; r++)
            for (int c = 0; c < BORDER; c++) put(r, c, raw[2 * BORDER - r][2 * BORDER - c]);
    if (t.rrmax < t.rr1 && t.ccmax < t.cc1)
        for (int r = 0; r < nb; r++)
            for (int c = 0; c < nr; c++) put(t.rrmax + r, t.ccmax + c, raw[height - 2 - r][width - 2 - c]);
    if (t.rrmin > 0 && t.ccmax < t.cc1)
        for (int r = 0; r < BORDER; r++)
            for (int c = 0; c < nr; c++) put(r, t.ccmax + c, raw[2 * BORDER - r][width - 2 - c]);
    if (t.rrmax < t.rr1 && t.ccmin > 0)
        for (int r = 0; r < nb; r++)
            for (int c = 0; c < BORDER; c++) put(t.rrmax + r, c, raw[height - 2 - r][2 * BORDER - c]);
}

// Stage 1: gradient sums and energy.
void gradients(const work& w, const tile& t) {
    const float* x = w.x;
    for (int r = 2; r < t.rr1 - 2; r++)
        for (int c = 2; c < t.cc1 - 2; c++) {
            const int i = r * TS + c;
            w.V[i] = eps + std::fabs(x[i + TS] - x[i - TS]) + std::fabs(x[i] - x[i - 2 * TS]) +
                     std::fabs(x[i + 2 * TS] - x[i]);
            w.H[i] = eps + std::fabs(x[i + 1] - x[i - 1]) + std::fabs(x[i] - x[i - 2]) + std::fabs(x[i + 2] - x[i]);
            w.Q[i] = sq(x[i + 1] - x[i - 1]) + sq(x[i + TS] - x[i - TS]);
        }
}

// Stage 2: diagonal gradients at red/blue pixels, diagonal energies at the pair's green pixel.
void diagonals(const work& w, const tile& t) {
    const float* x = w.x;
    for (int r = 6; r < t.rr1 - 6; r++)
        for (int c = 6; c < t.cc1 - 6; c += 2) {
            const int k = half(r, c);
            const int rb = r * TS + c + (r & 1);
            const int g = r * TS + c + 1 - (r & 1);
            w.P[k] = std::fabs(x[rb - TS + 1] - x[rb + TS - 1]);
            w.M[k] = std::fabs(x[rb + TS + 1] - x[rb - TS - 1]);
            w.Ep[k] = sq(x[g] - x[g + TS - 1]) + sq(x[g] - x[g - TS + 1]);
            w.Em[k] = sq(x[g] - x[g - TS - 1]) + sq(x[g] - x[g + TS + 1]);
        }
}

// Stage 3: vertical and horizontal estimates of green minus the other colour.
void directional(const work& w, const tile& t) {
    const float *x = w.x, *V = w.V, *H = w.H;
    for (int r = 4; r < t.rr1 - 4; r++)
        for (int c = 4; c < t.cc1 - 4; c++) {
            const int i = r * TS + c;
            const float xc = x[i];
            const float ru = x[i - TS] * (V[i - 2 * TS] + V[i]) / (V[i - 2 * TS] * (eps + xc) + V[i] * (eps + x[i - 2 * TS]));
            const float rd = x[i + TS] * (V[i + 2 * TS] + V[i]) / (V[i + 2 * TS] * (eps + xc) + V[i] * (eps + x[i + 2 * TS]));
            const float rl = x[i - 1] * (H[i - 2] + H[i]) / (H[i - 2] * (eps + xc) + H[i] * (eps + x[i - 2]));
            const float rr = x[i + 1] * (H[i + 2] + H[i]) / (H[i + 2] * (eps + xc) + H[i] * (eps + x[i + 2]));
            const float hu = x[i - TS] + (xc - x[i - 2 * TS]) * 0.5f;
            const float hd = x[i + TS] + (xc - x[i + 2 * TS]) * 0.5f;
            const float hl = x[i - 1] + (xc - x[i - 2]) * 0.5f;
            const float hr = x[i + 1] + (xc - x[i + 2]) * 0.5f;
            float au = std::fabs(1.0f - ru) < arthresh ? xc * ru : hu;
            float ad = std::fabs(1.0f - rd) < arthresh ? xc * rd : hd;
            float al = std::fabs(1.0f - rl) < arthresh ? xc * rl : hl;
            float ar = std::fabs(1.0f - rr) < arthresh ? xc * rr : hr;
            const float wv = V[i - TS] / (V[i - TS] + V[i + TS]);
            const float wh = H[i - 1] / (H[i - 1] + H[i + 1]);
            const float Ev = au * (1.0f - wv) + ad * wv;
            const float Eh = al * (1.0f - wh) + ar * wh;
            const float Evp = hu * (1.0f - wv) + hd * wv;
            const float Ehp = hl * (1.0f - wh) + hr * wh;
            float dv, dh, dvp, dhp;
            if (is_green(r, c)) {
                dv = xc - Ev; dh = xc - Eh; dvp = xc - Evp; dhp = xc - Ehp;
            } else {
                dv = Ev - xc; dh = Eh - xc; dvp = Evp - xc; dhp = Ehp - xc;
            }
            if (xc > highlight || Evp > highlight || Ehp > highlight) {
                dv = dvp; dh = dhp;
                au = hu; ad = hd; al = hl; ar = hr;
            }
            w.dv[i] = dv; w.dh[i] = dh; w.dvp[i] = dvp; w.dhp[i] = dhp;
            w.Fv[i] = minf(sq(hu - hd), sq(au - ad));
            w.Fh[i] = minf(sq(hl - hr), sq(al - ar));
        }
}

inline float spread3(float a, float b, float c) {
    return 3.0f * (a * a + b * b + c * c) - sq(a + b + c);
}

// Stage 4: smoother of the two estimates, then bounding of green in highlights. In place and
// in row order: left and upper neighbours are read with their new values.
void smoother(const work& w, const tile& t) {
    const float* x = w.x;
    float *dv = w.dv, *dh = w.dh;
    const float *dvp = w.dvp, *dhp = w.dhp;
    for (int r = 4; r < t.rr1 - 4; r++)
        for (int c = 4; c < t.cc1 - 4; c++) {
            const int i = r * TS + c;
            if (spread3(dhp[i - 2], dhp[i], dhp[i + 2]) < spread3(dh[i - 2], dh[i], dh[i + 2])) dh[i] = dhp[i];
            if (spread3(dvp[i - 2 * TS], dvp[i], dvp[i + 2 * TS]) < spread3(dv[i - 2 * TS], dv[i], dv[i + 2 * TS]))
                dv[i] = dvp[i];
            const float xc = x[i];
            float h = dh[i], v = dv[i];
            if (is_green(r, c)) {
                const float Gh = xc - h, Gv = xc - v;
                if (h > 0) {
                    const float b = xc - clampf(Gh, x[i - 1], x[i + 1]);
                    if (3.0f * h > Gh + xc) {
                        h = b;
                    } else {
                        const float wt = 1.0f - 3.0f * h / (eps + Gh + xc);
                        h = wt * h + (1.0f - wt) * b;
                    }
                }
                if (v > 0) {
                    const float b = xc - clampf(Gv, x[i - TS], x[i + TS]);
                    if (3.0f * v > Gv + xc) {
                        v = b;
                    } else {
                        const float wt = 1.0f - 3.0f * v / (eps + Gv + xc);
                        v = wt * v + (1.0f - wt) * b;
                    }
                }
                if (Gh > clip_pt) h = xc - clampf(Gh, x[i - 1], x[i + 1]);
                if (Gv > clip_pt) v = xc - clampf(Gv, x[i - TS], x[i + TS]);
            } else {
                const float Gh = xc + h, Gv = xc + v;
                if (h < 0) {
                    const float b = clampf(Gh, x[i - 1], x[i + 1]) - xc;
                    if (3.0f * h < -(Gh + xc)) {
                        h = b;
                    } else {
                        const float wt = 1.0f + 3.0f * h / (eps + Gh + xc);
                        h = wt * h + (1.0f - wt) * b;
                    }
                }
                if (v < 0) {
                    const float b = clampf(Gv, x[i - TS], x[i + TS]) - xc;
                    if (3.0f * v < -(Gv + xc)) {
                        v = b;
                    } else {
                        const float wt = 1.0f + 3.0f * v / (eps + Gv + xc);
                        v = wt * v + (1.0f - wt) * b;
                    }
                }
                if (Gh > clip_pt) h = clampf(Gh, x[i - 1], x[i + 1]) - xc;
                if (Gv > clip_pt) v = clampf(Gv, x[i - TS], x[i + TS]) - xc;
                w.D2[i] = sq(v - h);
            }
            dh[i] = h;
            dv[i] = v;
        }
}

// Stage 5: weight of the vertical estimate at red/blue sites.
void direction_weight(const work& w, const tile& t) {
    const float *dv = w.dv, *dh = w.dh, *V = w.V, *H = w.H, *Fv = w.Fv, *Fh = w.Fh;
    for (int r = 6; r < t.rr1 - 6; r++)
        for (int c = rb_start(r, 6); c < t.cc1 - 6; c += 2) {
            const int i = r * TS + c;
            const float u = dv[i] + dv[i - TS] + dv[i - 2 * TS] + dv[i - 3 * TS];
            const float d = dv[i] + dv[i + TS] + dv[i + 2 * TS] + dv[i + 3 * TS];
            const float l = dh[i] + dh[i - 1] + dh[i - 2] + dh[i - 3];
            const float rt = dh[i] + dh[i + 1] + dh[i + 2] + dh[i + 3];
            const float Vu = sq(dv[i] - u) + sq(dv[i - TS] - u) + sq(dv[i - 2 * TS] - u) + sq(dv[i - 3 * TS] - u);
            const float Vd = sq(dv[i] - d) + sq(dv[i + TS] - d) + sq(dv[i + 2 * TS] - d) + sq(dv[i + 3 * TS] - d);
            const float Hl = sq(dh[i] - l) + sq(dh[i - 1] - l) + sq(dh[i - 2] - l) + sq(dh[i - 3] - l);
            const float Hr = sq(dh[i] - rt) + sq(dh[i + 1] - rt) + sq(dh[i + 2] - rt) + sq(dh[i + 3] - rt);
            const float wh = H[i - 1] / (H[i - 1] + H[i + 1]);
            const float wv = V[i - TS] / (V[i - TS] + V[i + TS]);
            const float hvar = eps2 + wh * Hr + (1.0f - wh) * Hl;
            const float vvar = eps2 + wv * Vd + (1.0f - wv) * Vu;
            const float hvar1 = eps2 + wh * (Fh[i] + Fh[i + 1] + Fh[i + 2]) + (1.0f - wh) * (Fh[i] + Fh[i - 1] + Fh[i - 2]);
            const float vvar1 = eps2 + wv * (Fv[i] + Fv[i + TS] + Fv[i + 2 * TS]) +
                                (1.0f - wv) * (Fv[i] + Fv[i - TS] + Fv[i - 2 * TS]);
            const float a = hvar / (vvar + hvar);
            const float b = hvar1 / (vvar1 + hvar1);
            // In single precision the product can underflow to zero for nearly equal weights.
            const bool agree = double(0.5f - a) * double(0.5f - b) > 0.0;
            w.W[half(r, c)] = agree && std::fabs(0.5f - b) < std::fabs(0.5f - a) ? a : b;
        }
}

// Stage 6: flag sites whose colour-difference disagreement outweighs the gradient energy.
void nyquist_test(const work& w, const tile& t) {
    const float *D2 = w.D2, *Q = w.Q;
    for (int r = 6; r < t.rr1 - 6; r++)
        for (int c = rb_start(r, 6); c < t.cc1 - 6; c += 2) {
            const int i = r * TS + c;
            const int v1 = TS, v2 = 2 * TS;
            const float t1 = 0.14659728f * D2[i] +
                             0.10359272f * (D2[i - v1 - 1] + D2[i - v1 + 1] + D2[i + v1 - 1] + D2[i + v1 + 1]) +
                             0.073203616f * (D2[i - 2] + D2[i + 2] + D2[i - v2] + D2[i + v2]) +
                             0.036554355f * (D2[i - v2 - 2] + D2[i - v2 + 2] + D2[i + v2 - 2] + D2[i + v2 + 2]);
            const float t2 = 0.07384412f * Q[i] + 0.06207512f * (Q[i - 1] + Q[i + 1] + Q[i - v1] + Q[i + v1]) +
                             0.05218182f * (Q[i - v1 - 1] + Q[i - v1 + 1] + Q[i + v1 - 1] + Q[i + v1 + 1]) +
                             0.036874194f * (Q[i - 2] + Q[i + 2] + Q[i - v2] + Q[i + v2]) +
                             0.030997323f * (Q[i - v1 - 2] + Q[i - v1 + 2] + Q[i + v1 - 2] + Q[i + v1 + 2] +
                                             Q[i - v2 - 1] + Q[i - v2 + 1] + Q[i + v2 - 1] + Q[i + v2 + 1]) +
                             0.018413194f * (Q[i - v2 - 2] + Q[i - v2 + 2] + Q[i + v2 - 2] + Q[i + v2 + 2]);
            if (t1 - 0.5f * t2 > 0) w.nyq[half(r, c)] = 1;
        }
}

// Stage 7: majority vote of each flag with its eight nearest red/blue neighbours, in place.
void nyquist_cleanup(const work& w, const tile& t) {
    uint8_t* f = w.nyq;
    for (int r = 8; r < t.rr1 - 8; r++)
        for (int c = rb_start(r, 8); c < t.cc1 - 8; c += 2) {
            const int n = f[half(r, c)] + f[half(r - 1, c - 1)] + f[half(r - 1, c + 1)] + f[half(r + 1, c - 1)] +
                          f[half(r + 1, c + 1)] + f[half(r, c - 2)] + f[half(r, c + 2)] + f[half(r - 2, c)] +
                          f[half(r + 2, c)];
            if (n > 4) f[half(r, c)] = 1;
            else if (n < 4) f[half(r, c)] = 0;
        }
}

// Stage 8: inside Nyquist areas the direction weight comes from the local variances of the
// flagged same-colour sites.
void nyquist_weights(const work& w, const tile& t) {
    const float* x = w.x;
    const uint8_t* f = w.nyq;
    for (int r = 8; r < t.rr1 - 8; r++)
        for (int c = rb_start(r, 8); c < t.cc1 - 8; c += 2) {
            if (!f[half(r, c)]) continue;
            float sh = 0, sv = 0, qh = 0, qv = 0;
            int n = 0;
            for (int dy = -6; dy <= 6; dy += 2)
                for (int dx = -6; dx <= 6; dx += 2) {
                    if (!f[half(r + dy, c + dx)]) continue;
                    const int j = (r + dy) * TS + c + dx;
                    const float s = x[j];
                    n++;
                    sh += s - (x[j - 1] + x[j + 1]) * 0.5f;
                    sv += s - (x[j - TS] + x[j + TS]) * 0.5f;
                    qh += (sq(s - x[j - 1]) + sq(s - x[j + 1])) * 0.5f;
                    qv += (sq(s - x[j - TS]) + sq(s - x[j + TS])) * 0.5f;
                }
            const float nf = float(n);
            const float hv = std::fabs(nf * qh - sh * sh) + eps2;
            const float vv = std::fabs(nf * qv - sv * sv) + eps2;
            w.W[half(r, c)] = hv / (vv + hv);
        }
}

// Stage 9: green at red/blue sites from the weighted directional differences, in place.
void green_at_rb(const work& w, const tile& t) {
    const float *x = w.x, *dv = w.dv, *dh = w.dh, *G = w.G;
    float* W = w.W;
    for (int r = 8; r < t.rr1 - 8; r++)
        for (int c = rb_start(r, 8); c < t.cc1 - 8; c += 2) {
            const int i = r * TS + c, k = half(r, c);
            const float Wd = (W[half(r - 1, c - 1)] + W[half(r - 1, c + 1)] + W[half(r + 1, c - 1)] +
                              W[half(r + 1, c + 1)]) * 0.25f;
            if (std::fabs(0.5f - W[k]) < std::fabs(0.5f - Wd)) W[k] = Wd;
            const float c0 = (1.0f - W[k]) * dh[i] + W[k] * dv[i];
            w.C0[k] = c0;
            w.G[i] = x[i] + c0;
            float ch = 0, cv = 0;
            if (w.nyq[k]) {
                ch = sq(G[i] - (G[i - 1] + G[i + 1]) * 0.5f);
                cv = sq(G[i] - (G[i - TS] + G[i + TS]) * 0.5f);
            }
            w.curv[2 * k] = ch;
            w.curv[2 * k + 1] = cv;
        }
}

// Stage 10: in Nyquist areas the two directions are weighted by the smoothed curvature of green.
void nyquist_refine(const work& w, const tile& t) {
    const float *x = w.x, *dv = w.dv, *dh = w.dh, *cu = w.curv;
    for (int r = 8; r < t.rr1 - 8; r++)
        for (int c = rb_start(r, 8); c < t.cc1 - 8; c += 2) {
            const int k = half(r, c);
            if (!w.nyq[k]) continue;
            float g[2];
            for (int j = 0; j < 2; j++) {
                auto at = [&](int dy, int dx) { return cu[2 * half(r + dy, c + dx) + j]; };
                g[j] = eps2 + 0.169917f * at(0, 0) + 0.108947f * (at(-1, -1) + at(-1, 1) + at(1, -1) + at(1, 1)) +
                       0.069855f * (at(0, -2) + at(0, 2) + at(-2, 0) + at(2, 0)) +
                       0.0287182f * (at(-2, -2) + at(-2, 2) + at(2, -2) + at(2, 2));
            }
            const float gh = g[0], gv = g[1];
            const int i = r * TS + c;
            const float c0 = (dh[i] * gv + dv[i] * gh) / (gv + gh);
            w.C0[k] = c0;
            w.G[i] = x[i] + c0;
        }
}

// Ratio-corrected estimate of the value one step away, or the plain one when the ratio strays.
inline float ratio_estimate(float base, float ratio, float near, float far, float centre) {
    return std::fabs(1.0f - ratio) < arthresh ? base * ratio : near + (centre - far) * 0.5f;
}

// Pulls an estimate that undershoots `ref` towards the range of its two neighbours.
inline float bound_low(float e, float ref, float n1, float n2) {
    if (e < ref) {
        if (2.0f * e < ref) {
            e = clampf(e, n1, n2);
        } else {
            const float wt = 2.0f * (ref - e) / (eps + e + ref);
            e = wt * e + (1.0f - wt) * clampf(e, n1, n2);
        }
    }
    return e;
}

// Stage 11: red/blue at blue/red sites along the two diagonals.
void diagonal_estimates(const work& w, const tile& t) {
    const float *x = w.x, *P = w.P, *M = w.M, *Em = w.Em, *Ep = w.Ep;
    for (int r = 8; r < t.rr1 - 8; r++)
        for (int c = rb_start(r, 8); c < t.cc1 - 8; c += 2) {
            const int i = r * TS + c, k = half(r, c);
            const float xc = x[i];
            const int se = TS + 1, nw = -TS - 1, ne = -TS + 1, sw = TS - 1;
            const float rse = 2.0f * x[i + se] / (eps + xc + x[i + 2 * se]);
            const float rnw = 2.0f * x[i + nw] / (eps + xc + x[i + 2 * nw]);
            const float rne = 2.0f * x[i + ne] / (eps + xc + x[i + 2 * ne]);
            const float rsw = 2.0f * x[i + sw] / (eps + xc + x[i + 2 * sw]);
            const float ese = ratio_estimate(xc, rse, x[i + se], x[i + 2 * se], xc);
            const float enw = ratio_estimate(xc, rnw, x[i + nw], x[i + 2 * nw], xc);
            const float ene = ratio_estimate(xc, rne, x[i + ne], x[i + 2 * ne], xc);
            const float esw = ratio_estimate(xc, rsw, x[i + sw], x[i + 2 * sw], xc);
            const float wse = eps + M[k] + M[half(r + 1, c + 1)] + M[half(r + 2, c + 2)];
            const float wnw = eps + M[k] + M[half(r - 1, c - 1)] + M[half(r - 2, c - 2)];
            const float wne = eps + P[k] + P[half(r - 1, c + 1)] + P[half(r - 2, c + 2)];
            const float wsw = eps + P[k] + P[half(r + 1, c - 1)] + P[half(r + 2, c - 2)];
            float Bm = (wse * enw + wnw * ese) / (wnw + wse);
            float Bp = (wne * esw + wsw * ene) / (wsw + wne);
            auto e8 = [&](const float* E) {
                return eps2 + 0.13719495f * (E[half(r, c - 1)] + E[half(r, c + 1)] + E[half(r - 1, c)] + E[half(r + 1, c)]) +
                       0.056402527f * (E[half(r - 2, c - 1)] + E[half(r - 2, c + 1)] + E[half(r - 1, c - 2)] +
                                       E[half(r - 1, c + 2)] + E[half(r + 1, c - 2)] + E[half(r + 1, c + 2)] +
                                       E[half(r + 2, c - 1)] + E[half(r + 2, c + 1)]);
            };
            const float vm = e8(Em), vp = e8(Ep);
            w.Pw[k] = vm / (vm + vp);
            Bp = bound_low(Bp, xc, x[i + ne], x[i + sw]);
            Bm = bound_low(Bm, xc, x[i + nw], x[i + se]);
            if (Bp > clip_pt) Bp = clampf(Bp, x[i + ne], x[i + sw]);
            if (Bm > clip_pt) Bm = clampf(Bm, x[i + nw], x[i + se]);
            w.Bp[k] = Bp;
            w.Bm[k] = Bm;
        }
}

// Stage 12: red plus blue at red/blue sites, in place.
void red_plus_blue(const work& w, const tile& t) {
    const float* x = w.x;
    float* Pw = w.Pw;
    for (int r = 10; r < t.rr1 - 10; r++)
        for (int c = rb_start(r, 10); c < t.cc1 - 10; c += 2) {
            const int k = half(r, c);
            const float Pd = (Pw[half(r - 1, c - 1)] + Pw[half(r - 1, c + 1)] + Pw[half(r + 1, c - 1)] +
                              Pw[half(r + 1, c + 1)]) * 0.25f;
            if (std::fabs(0.5f - Pw[k]) < std::fabs(0.5f - Pd)) Pw[k] = Pd;
            w.S[k] = (x[r * TS + c] + w.Bm[k] * (1.0f - Pw[k]) + w.Bp[k] * Pw[k]) * 0.5f;
        }
}

// Stage 13: where the diagonal weight is more decided than the direction weight, green is
// estimated again from red plus blue.
void green_from_s(const work& w, const tile& t) {
    const float *x = w.x, *S = w.S, *V = w.V, *H = w.H, *W = w.W, *Pw = w.Pw;
    for (int r = 12; r < t.rr1 - 12; r++)
        for (int c = rb_start(r, 12); c < t.cc1 - 12; c += 2) {
            const int i = r * TS + c, k = half(r, c);
            if (std::fabs(0.5f - Pw[k]) < std::fabs(0.5f - W[k])) continue;
            const float s = S[k];
            const float su = S[k - 2 * TSH], sd = S[k + 2 * TSH], sl = S[k - 1], sr = S[k + 1];
            const float cu = 2.0f * x[i - TS] / (eps + s + su);
            const float cd = 2.0f * x[i + TS] / (eps + s + sd);
            const float cl = 2.0f * x[i - 1] / (eps + s + sl);
            const float cr = 2.0f * x[i + 1] / (eps + s + sr);
            const float gu = ratio_estimate(s, cu, x[i - TS], su, s);
            const float gd = ratio_estimate(s, cd, x[i + TS], sd, s);
            const float gl = ratio_estimate(s, cl, x[i - 1], sl, s);
            const float gr = ratio_estimate(s, cr, x[i + 1], sr, s);
            float Gv = (V[i - TS] * gd + V[i + TS] * gu) / (V[i - TS] + V[i + TS]);
            float Gh = (H[i - 1] * gr + H[i + 1] * gl) / (H[i - 1] + H[i + 1]);
            Gv = bound_low(Gv, s, x[i - TS], x[i + TS]);
            Gh = bound_low(Gh, s, x[i - 1], x[i + 1]);
            if (Gh > clip_pt) Gh = clampf(Gh, x[i - 1], x[i + 1]);
            if (Gv > clip_pt) Gv = clampf(Gv, x[i - TS], x[i + TS]);
            const float g = Gh * (1.0f - W[k]) + Gv * W[k];
            w.G[i] = g;
            w.C0[k] = g - x[i];
        }
}

// Stage 14: the difference at blue sites moves to the green-minus-blue plane.
void split_differences(const work& w, const tile& t) {
    for (int r = 13; r < t.rr1 - 12; r += 2)
        for (int c = 13; c <= t.cc1 - 13; c += 2) {
            const int k = half(r, c);
            w.C1[k] = w.C0[k];
            w.C0[k] = 0;
        }
}

// Stage 15: the colour difference a red/blue site lacks, from its diagonal neighbours.
void missing_difference(const work& w, const tile& t) {
    for (int r = 14; r < t.rr1 - 14; r++)
        for (int c = rb_start(r, 14); c < t.cc1 - 14; c += 2) {
            float* D = (r & 1) ? w.C0 : w.C1;
            auto d = [&](int dy, int dx) { return D[half(r + dy, c + dx)]; };
            const float wnw = 1.0f / (eps + std::fabs(d(-1, -1) - d(1, 1)) + std::fabs(d(-1, -1) - d(-3, -3)) +
                                      std::fabs(d(1, 1) - d(-3, -3)));
            const float wne = 1.0f / (eps + std::fabs(d(-1, 1) - d(1, -1)) + std::fabs(d(-1, 1) - d(-3, 3)) +
                                      std::fabs(d(1, -1) - d(-3, 3)));
            const float wsw = 1.0f / (eps + std::fabs(d(1, -1) - d(-1, 1)) + std::fabs(d(1, -1) - d(3, -3)) +
                                      std::fabs(d(-1, 1) - d(3, -3)));
            const float wse = 1.0f / (eps + std::fabs(d(1, 1) - d(-1, -1)) + std::fabs(d(1, 1) - d(3, 3)) +
                                      std::fabs(d(-1, -1) - d(3, 3)));
            // The second side tap of ne and sw is the opposite near sample, not the far corner.
            const float nw = 1.325f * d(-1, -1) - 0.175f * d(-3, -3) - 0.075f * d(-1, -3) - 0.075f * d(-3, -1);
            const float ne = 1.325f * d(-1, 1) - 0.175f * d(-3, 3) - 0.075f * d(-1, 3) - 0.075f * d(1, 1);
            const float sw = 1.325f * d(1, -1) - 0.175f * d(3, -3) - 0.075f * d(1, -3) - 0.075f * d(-1, -1);
            const float se = 1.325f * d(1, 1) - 0.175f * d(3, 3) - 0.075f * d(1, 3) - 0.075f * d(3, 1);
            D[half(r, c)] = (wnw * nw + wne * ne + wsw * sw + wse * se) / (wnw + wne + wsw + wse);
        }
}

// Stage 16: the tile's inner 128 x 128 (or less) into the output planes.
void output(const work& w, const tile& t, float* const* red, float* const* green, float* const* blue) {
    const float *G = w.G, *W = w.W, *C0 = w.C0, *C1 = w.C1;
    for (int r = BORDER; r < t.rr1 - BORDER; r++) {
        float* ro = red[t.top + r] + t.left;
        float* go = green[t.top + r] + t.left;
        float* bo = blue[t.top + r] + t.left;
        for (int c = BORDER; c < t.cc1 - BORDER; c++) {
            const int i = r * TS + c;
            if (!is_green(r, c)) {
                const int k = half(r, c);
                ro[c] = out_scale * (G[i] - C0[k]);
                bo[c] = out_scale * (G[i] - C1[k]);
            } else {
                const int ku = half(r - 1, c), kd = half(r + 1, c), kl = half(r, c - 1), kr = half(r, c + 1);
                const float wu = W[ku], wd = W[kd], wl = 1.0f - W[kl], wr = 1.0f - W[kr];
                const float kn = 1.0f / (wu + wr + wl + wd);
                ro[c] = out_scale * (G[i] - kn * (wu * C0[ku] + wr * C0[kr] + wl * C0[kl] + wd * C0[kd]));
                bo[c] = out_scale * (G[i] - kn * (wu * C1[ku] + wr * C1[kr] + wl * C1[kl] + wd * C1[kd]));
            }
            go[c] = out_scale * G[i];
        }
    }
}

}  // namespace

int amaze_demosaic(const float* const* raw, float* const* red, float* const* green, float* const* blue,
                   int width, int height) {
    if (width < amaze_min_size || height < amaze_min_size) return 0;
    std::printf("AMaZE interpolation ...\n");
    const std::clock_t t0 = std::clock();
    void* block = std::calloc(block_bytes, 1);
    if (!block) return 0;
    const work w = carve(block);

    for (int top = -BORDER; top < height; top += STEP)
        for (int left = -BORDER; left < width; left += STEP) {
            std::memset(w.nyq, 0, flag_bytes);
            std::memset(w.S, 0, half_bytes);
            tile t;
            t.top = top;
            t.left = left;
            const int bottom = top + TS < height + BORDER ? top + TS : height + BORDER;
            const int right = left + TS < width + BORDER ? left + TS : width + BORDER;
            t.rr1 = bottom - top;
            t.cc1 = right - left;
            t.rrmin = top < 0 ? BORDER : 0;
            t.ccmin = left < 0 ? BORDER : 0;
            t.rrmax = bottom > height ? height - top : t.rr1;
            t.ccmax = right > width ? width - left : t.cc1;

            fill(w, t, raw, width, height);
            gradients(w, t);
            diagonals(w, t);
            directional(w, t);
            smoother(w, t);
            direction_weight(w, t);
            nyquist_test(w, t);
            nyquist_cleanup(w, t);
            nyquist_weights(w, t);
            green_at_rb(w, t);
            nyquist_refine(w, t);
            diagonal_estimates(w, t);
            red_plus_blue(w, t);
            green_from_s(w, t);
            split_differences(w, t);
            missing_difference(w, t);
            output(w, t, red, green, blue);
        }

    std::free(block);
    std::printf("Amaze took %.2f s\n", double(std::clock() - t0) / CLOCKS_PER_SEC);
    return 1;
}
