#include "processing/amaze_demosaic.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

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

// Every stage is written once as a kernel over "lanes": S1 computes one site in plain floats,
// V4 four sites at once in a 16-byte vector (plain SSE on x86-64, lowered to scalar code
// elsewhere). Each lane performs exactly the scalar operations in the scalar order, so the
// results do not depend on which of the two runs a site. Branches become selects: both
// sides are computed and one is kept, which changes no selected value.
typedef float vf4 __attribute__((vector_size(16)));
typedef int32_t vi4 __attribute__((vector_size(16)));

inline float sel(bool m, float a, float b) { return m ? a : b; }
inline vf4 sel(vi4 m, vf4 a, vf4 b) { return (vf4)((m & (vi4)a) | (~m & (vi4)b)); }
inline float vabs(float a) { return std::fabs(a); }
inline vf4 vabs(vf4 a) { return (vf4)((vi4)a & 0x7fffffff); }
template <class F> inline F sq(F v) { return v * v; }
template <class F> inline F vmin(F a, F b) { return sel(b < a, b, a); }
// v limited to the interval between a and b.
template <class F> inline F clampv(F v, F a, F b) {
    const F lo = sel(a < b, a, b), hi = sel(a < b, b, a);
    return sel(v < lo, lo, sel(v > hi, hi, v));
}

struct S1 {
    using F = float;
    using M = bool;
    static F ld(const float* p) { return *p; }
    static F ld2(const float* p) { return *p; }  // every other element
    static void st(float* p, F v) { *p = v; }
    static void st2(float* p, F v) { *p = v; }
    static void st_pairs(float* p, F a, F b) { p[0] = a; p[1] = b; }
    static M flag(const uint8_t* f) { return *f != 0; }
    static void set_flags(uint8_t* f, M m) { if (m) *f = 1; }
    static void put_flags(uint8_t* f, M m) { *f = m; }
    static M green(int r, int c) { return ((r ^ c) & 1) != 0; }
};

struct V4 {
    using F = vf4;
    using M = vi4;
    static F ld(const float* p) { F v; std::memcpy(&v, p, sizeof v); return v; }
    static F ld2(const float* p) {
#if defined(__clang__) || __GNUC__ >= 12
        return __builtin_shufflevector(ld(p), ld(p + 4), 0, 2, 4, 6);
#else
        return F{p[0], p[2], p[4], p[6]};
#endif
    }
    static void st(float* p, F v) { std::memcpy(p, &v, sizeof v); }
    static void st2(float* p, F v) { p[0] = v[0]; p[2] = v[1]; p[4] = v[2]; p[6] = v[3]; }
    static void st_pairs(float* p, F a, F b) {
#if defined(__clang__) || __GNUC__ >= 12
        st(p, __builtin_shufflevector(a, b, 0, 4, 1, 5));
        st(p + 4, __builtin_shufflevector(a, b, 2, 6, 3, 7));
#else
        for (int j = 0; j < 4; j++) {
            p[2 * j] = a[j];
            p[2 * j + 1] = b[j];
        }
#endif
    }
    static M flag(const uint8_t* f) { return M{f[0], f[1], f[2], f[3]} != 0; }
    static void set_flags(uint8_t* f, M m) {
        for (int j = 0; j < 4; j++)
            if (m[j]) f[j] = 1;
    }
    static void put_flags(uint8_t* f, M m) {
        for (int j = 0; j < 4; j++) f[j] = uint8_t(m[j] & 1);
    }
    static M green(int r, int c) { return ((r ^ c) & 1) ? M{-1, 0, -1, 0} : M{0, -1, 0, -1}; }
};

// Runs kern(lanes, c) over the columns c0, c0 + step, ... below cend: four sites at a time
// (when Vec), the remainder one by one. step 2 visits one colour of a row.
template <bool Vec, class K> inline void sweep(int c0, int cend, int step, K&& kern) {
    int c = c0;
    if constexpr (Vec)
        for (; c + 3 * step < cend; c += 4 * step) kern(V4{}, c);
    for (; c < cend; c += step) kern(S1{}, c);
}

inline int half(int r, int c) { return r * TSH + (c >> 1); }
// First red/blue column at or after c in row r.
inline int rb_start(int r, int c) { return c + ((r ^ c) & 1); }

// The working arrays of one call, carved from one block in a fixed order. They persist
// from tile to tile and are never cleared: near a tile's edges some stages read entries
// no stage of that tile wrote. Those reads only feed values that no output depends on;
// the block is zeroed at each call, so they are defined and no call depends on an
// earlier one.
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

// Stage 0: scaled input with mirrored borders, also copied into G. Only G's green sites
// matter: every red/blue entry that a later stage reads is first written by stage 9.
template <bool Vec>
void fill(const work& w, const tile& t, const float* const* raw, int width, int height) {
    auto put = [&](int r, int c, float v) {
        const float s = v * in_scale;
        w.x[r * TS + c] = s;
        w.G[r * TS + c] = s;
    };
    // One tile row [c0, c1) from image row `src`, columns left + c.
    auto put_row = [&](int r, const float* src, int c0, int c1) {
        sweep<Vec>(c0, c1, 1, [&](auto lanes, int c) {
            using L = decltype(lanes);
            const auto s = L::ld(src + t.left + c) * in_scale;
            L::st(w.x + r * TS + c, s);
            L::st(w.G + r * TS + c, s);
        });
    };
    const int T = t.top;
    // A short last tile has fewer than 16 rows or columns beyond the image; mirroring
    // all 16 would run past the tile into the next row or the next array.
    const int nb = t.rr1 - t.rrmax < BORDER ? t.rr1 - t.rrmax : BORDER;
    const int nr = t.cc1 - t.ccmax < BORDER ? t.cc1 - t.ccmax : BORDER;
    for (int r = t.rrmin; r < t.rrmax; r++) put_row(r, raw[T + r], t.ccmin, t.ccmax);
    if (t.rrmin > 0)
        for (int r = 0; r < BORDER; r++) put_row(r, raw[BORDER - r], t.ccmin, t.ccmax);
    if (t.rrmax < t.rr1)
        for (int r = 0; r < nb; r++) put_row(t.rrmax + r, raw[height - 2 - r], t.ccmin, t.ccmax);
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
template <bool Vec>
void gradients(const work& w, const tile& t) {
    const float* x = w.x;
    for (int r = 2; r < t.rr1 - 2; r++)
        sweep<Vec>(2, t.cc1 - 2, 1, [&](auto lanes, int c) {
            using L = decltype(lanes);
            const int i = r * TS + c;
            const auto xc = L::ld(x + i);
            const auto xu = L::ld(x + i - TS), xd = L::ld(x + i + TS);
            const auto xl = L::ld(x + i - 1), xr = L::ld(x + i + 1);
            L::st(w.V + i, eps + vabs(xd - xu) + vabs(xc - L::ld(x + i - 2 * TS)) + vabs(L::ld(x + i + 2 * TS) - xc));
            L::st(w.H + i, eps + vabs(xr - xl) + vabs(xc - L::ld(x + i - 2)) + vabs(L::ld(x + i + 2) - xc));
            L::st(w.Q + i, sq(xr - xl) + sq(xd - xu));
        });
}

// Stage 2: diagonal gradients at red/blue pixels, diagonal energies at the pair's green pixel.
template <bool Vec>
void diagonals(const work& w, const tile& t) {
    const float* x = w.x;
    for (int r = 6; r < t.rr1 - 6; r++)
        sweep<Vec>(6, t.cc1 - 6, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            const int k = half(r, c);
            const int rb = r * TS + c + (r & 1);
            const int g = r * TS + c + 1 - (r & 1);
            L::st(w.P + k, vabs(L::ld2(x + rb - TS + 1) - L::ld2(x + rb + TS - 1)));
            L::st(w.M + k, vabs(L::ld2(x + rb + TS + 1) - L::ld2(x + rb - TS - 1)));
            const auto gc = L::ld2(x + g);
            L::st(w.Ep + k, sq(gc - L::ld2(x + g + TS - 1)) + sq(gc - L::ld2(x + g - TS + 1)));
            L::st(w.Em + k, sq(gc - L::ld2(x + g - TS - 1)) + sq(gc - L::ld2(x + g + TS + 1)));
        });
}

// Gradient-weighted ratio of the near sample to the mean of centre and far sample.
template <class F> inline F ratio(F near, F Vfar, F Vc, F xc, F far) {
    return near * (Vfar + Vc) / (Vfar * (eps + xc) + Vc * (eps + far));
}

// Stage 3: vertical and horizontal estimates of green minus the other colour.
template <bool Vec>
void directional(const work& w, const tile& t) {
    const float *x = w.x, *V = w.V, *H = w.H;
    for (int r = 4; r < t.rr1 - 4; r++)
        sweep<Vec>(4, t.cc1 - 4, 1, [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            const int i = r * TS + c;
            const F xc = L::ld(x + i);
            const F xu = L::ld(x + i - TS), xd = L::ld(x + i + TS), xl = L::ld(x + i - 1), xr = L::ld(x + i + 1);
            const F xu2 = L::ld(x + i - 2 * TS), xd2 = L::ld(x + i + 2 * TS), xl2 = L::ld(x + i - 2),
                    xr2 = L::ld(x + i + 2);
            const F Vc = L::ld(V + i), Hc = L::ld(H + i);
            const F ru = ratio(xu, L::ld(V + i - 2 * TS), Vc, xc, xu2);
            const F rd = ratio(xd, L::ld(V + i + 2 * TS), Vc, xc, xd2);
            const F rl = ratio(xl, L::ld(H + i - 2), Hc, xc, xl2);
            const F rr = ratio(xr, L::ld(H + i + 2), Hc, xc, xr2);
            const F hu = xu + (xc - xu2) * 0.5f;
            const F hd = xd + (xc - xd2) * 0.5f;
            const F hl = xl + (xc - xl2) * 0.5f;
            const F hr = xr + (xc - xr2) * 0.5f;
            F au = sel(vabs(1.0f - ru) < arthresh, xc * ru, hu);
            F ad = sel(vabs(1.0f - rd) < arthresh, xc * rd, hd);
            F al = sel(vabs(1.0f - rl) < arthresh, xc * rl, hl);
            F ar = sel(vabs(1.0f - rr) < arthresh, xc * rr, hr);
            const F Vu = L::ld(V + i - TS), Hl = L::ld(H + i - 1);
            const F wv = Vu / (Vu + L::ld(V + i + TS));
            const F wh = Hl / (Hl + L::ld(H + i + 1));
            const F Ev = au * (1.0f - wv) + ad * wv;
            const F Eh = al * (1.0f - wh) + ar * wh;
            const F Evp = hu * (1.0f - wv) + hd * wv;
            const F Ehp = hl * (1.0f - wh) + hr * wh;
            // Green minus the other colour, whichever of the two the site holds.
            const auto g = L::green(r, c);
            const F dvp = sel(g, xc - Evp, Evp - xc), dhp = sel(g, xc - Ehp, Ehp - xc);
            const auto hi = (xc > highlight) | (Evp > highlight) | (Ehp > highlight);
            L::st(w.dv + i, sel(hi, dvp, sel(g, xc - Ev, Ev - xc)));
            L::st(w.dh + i, sel(hi, dhp, sel(g, xc - Eh, Eh - xc)));
            L::st(w.dvp + i, dvp);
            L::st(w.dhp + i, dhp);
            au = sel(hi, hu, au); ad = sel(hi, hd, ad); al = sel(hi, hl, al); ar = sel(hi, hr, ar);
            L::st(w.Fv + i, vmin(sq(hu - hd), sq(au - ad)));
            L::st(w.Fh + i, vmin(sq(hl - hr), sq(al - ar)));
        });
}

template <class F> inline F spread3(F a, F b, F c) {
    return 3.0f * (a * a + b * b + c * c) - sq(a + b + c);
}

// Stage 4's bounding of a difference h (green minus the other colour) at a site with value
// xc whose neighbours along the difference's direction are n1 and n2.
template <bool Green, class F> inline F bound_difference(F h, F xc, F n1, F n2) {
    if constexpr (Green) {
        const F g = xc - h;
        const F b = xc - clampv(g, n1, n2);
        const F t3 = 3.0f * h;
        const F wt = 1.0f - t3 / (eps + g + xc);
        const F out = sel(h > 0.0f, sel(t3 > g + xc, b, wt * h + (1.0f - wt) * b), h);
        return sel(g > clip_pt, b, out);
    } else {
        const F g = xc + h;
        const F b = clampv(g, n1, n2) - xc;
        const F t3 = 3.0f * h;
        const F wt = 1.0f + t3 / (eps + g + xc);
        const F out = sel(h < 0.0f, sel(t3 < -(g + xc), b, wt * h + (1.0f - wt) * b), h);
        return sel(g > clip_pt, b, out);
    }
}

// Stage 4: smoother of the two estimates, then bounding in highlights, in place and in row
// order. A vertical difference depends only on rows above (already final) and below, so a
// row of them is computed at once. A horizontal difference depends on its final left
// neighbour but one; both outcomes of each site are computed first, which leaves only a
// chain of choices to walk along the row.
template <bool Vec>
void smoother(const work& w, const tile& t) {
    const float* x = w.x;
    float *dv = w.dv, *dh = w.dh, *D2 = w.D2;
    const float *dvp = w.dvp, *dhp = w.dhp;
    float spp[TS], bp[TS], bo[TS];
    uint8_t if_p[TS], if_o[TS], take_p[TS];
    const int c1 = t.cc1 - 4;
    for (int r = 4; r < t.rr1 - 4; r++) {
        const int row = r * TS;
        for (int green = 0; green < 2; green++) {
            auto kern = [&](auto lanes, int c, auto green_tag) {
                using L = decltype(lanes);
                using F = typename L::F;
                constexpr bool G = decltype(green_tag)::value;
                const int i = row + c;
                const F xc = L::ld2(x + i);
                const F pv = L::ld2(dvp + i), ov = L::ld2(dv + i);
                const auto use_pv = spread3(L::ld2(dvp + i - 2 * TS), pv, L::ld2(dvp + i + 2 * TS)) <
                                    spread3(L::ld2(dv + i - 2 * TS), ov, L::ld2(dv + i + 2 * TS));
                L::st2(dv + i, bound_difference<G>(sel(use_pv, pv, ov), xc, L::ld2(x + i - TS), L::ld2(x + i + TS)));
                const F xl = L::ld2(x + i - 1), xr = L::ld2(x + i + 1);
                L::st2(spp + c, spread3(L::ld2(dhp + i - 2), L::ld2(dhp + i), L::ld2(dhp + i + 2)));
                L::st2(bp + c, bound_difference<G>(L::ld2(dhp + i), xc, xl, xr));
                L::st2(bo + c, bound_difference<G>(L::ld2(dh + i), xc, xl, xr));
            };
            const int c0 = 4 + ((r & 1) ^ green);  // first site of this colour kind
            if (green)
                sweep<Vec>(c0, c1, 2, [&](auto l, int c) { kern(l, c, std::true_type{}); });
            else
                sweep<Vec>(c0, c1, 2, [&](auto l, int c) { kern(l, c, std::false_type{}); });
        }
        // Whether dh' wins at c, given that the left neighbour but one took dh' or kept dh.
        sweep<Vec>(6, c1, 1, [&](auto lanes, int c) {
            using L = decltype(lanes);
            const auto m = L::ld(dh + row + c), p = L::ld(dh + row + c + 2), s = L::ld(spp + c);
            L::put_flags(if_p + c, s < spread3(L::ld(bp + c - 2), m, p));
            L::put_flags(if_o + c, s < spread3(L::ld(bo + c - 2), m, p));
        });
        for (int c = 4; c < 6; c++) take_p[c] = spp[c] < spread3(dh[row + c - 2], dh[row + c], dh[row + c + 2]);
        // Branch-free walk: the choices are data-dependent and would mispredict.
        for (int c = 6; c < c1; c++) take_p[c] = uint8_t(if_o[c] ^ (take_p[c - 2] & (if_p[c] ^ if_o[c])));
        sweep<Vec>(4, c1, 1, [&](auto lanes, int c) {
            using L = decltype(lanes);
            L::st(dh + row + c, sel(L::flag(take_p + c), L::ld(bp + c), L::ld(bo + c)));
        });
        sweep<Vec>(rb_start(r, 4), c1, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            L::st2(D2 + row + c, sq(L::ld2(dv + row + c) - L::ld2(dh + row + c)));
        });
    }
}

// Stage 5: weight of the vertical estimate at red/blue sites.
template <bool Vec>
void direction_weight(const work& w, const tile& t) {
    const float *dv = w.dv, *dh = w.dh, *V = w.V, *H = w.H, *Fv = w.Fv, *Fh = w.Fh;
    for (int r = 6; r < t.rr1 - 6; r++)
        sweep<Vec>(rb_start(r, 6), t.cc1 - 6, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            const int i = r * TS + c;
            const F v0 = L::ld2(dv + i), v1u = L::ld2(dv + i - TS), v2u = L::ld2(dv + i - 2 * TS),
                    v3u = L::ld2(dv + i - 3 * TS);
            const F v1d = L::ld2(dv + i + TS), v2d = L::ld2(dv + i + 2 * TS), v3d = L::ld2(dv + i + 3 * TS);
            const F h0 = L::ld2(dh + i), h1l = L::ld2(dh + i - 1), h2l = L::ld2(dh + i - 2), h3l = L::ld2(dh + i - 3);
            const F h1r = L::ld2(dh + i + 1), h2r = L::ld2(dh + i + 2), h3r = L::ld2(dh + i + 3);
            const F u = v0 + v1u + v2u + v3u;
            const F d = v0 + v1d + v2d + v3d;
            const F l = h0 + h1l + h2l + h3l;
            const F rt = h0 + h1r + h2r + h3r;
            const F Vu = sq(v0 - u) + sq(v1u - u) + sq(v2u - u) + sq(v3u - u);
            const F Vd = sq(v0 - d) + sq(v1d - d) + sq(v2d - d) + sq(v3d - d);
            const F Hl = sq(h0 - l) + sq(h1l - l) + sq(h2l - l) + sq(h3l - l);
            const F Hr = sq(h0 - rt) + sq(h1r - rt) + sq(h2r - rt) + sq(h3r - rt);
            const F Hw = L::ld2(H + i - 1), Vw = L::ld2(V + i - TS);
            const F wh = Hw / (Hw + L::ld2(H + i + 1));
            const F wv = Vw / (Vw + L::ld2(V + i + TS));
            const F hvar = eps2 + wh * Hr + (1.0f - wh) * Hl;
            const F vvar = eps2 + wv * Vd + (1.0f - wv) * Vu;
            const F fh = L::ld2(Fh + i), fv = L::ld2(Fv + i);
            const F hvar1 = eps2 + wh * (fh + L::ld2(Fh + i + 1) + L::ld2(Fh + i + 2)) +
                            (1.0f - wh) * (fh + L::ld2(Fh + i - 1) + L::ld2(Fh + i - 2));
            const F vvar1 = eps2 + wv * (fv + L::ld2(Fv + i + TS) + L::ld2(Fv + i + 2 * TS)) +
                            (1.0f - wv) * (fv + L::ld2(Fv + i - TS) + L::ld2(Fv + i - 2 * TS));
            const F a = hvar / (vvar + hvar);
            const F b = hvar1 / (vvar1 + hvar1);
            // (0.5 - a)(0.5 - b) > 0 taken in double, where the product of two floats is exact
            // and never underflows: it holds exactly when both factors are non-zero and of one sign.
            const F pa = 0.5f - a, pb = 0.5f - b;
            const auto agree = ((pa > 0.0f) & (pb > 0.0f)) | ((pa < 0.0f) & (pb < 0.0f));
            L::st(w.W + half(r, c), sel(agree & (vabs(pb) < vabs(pa)), a, b));
        });
}

// Stage 6: flag sites whose colour-difference disagreement outweighs the gradient energy.
template <bool Vec>
void nyquist_test(const work& w, const tile& t) {
    const float *D2 = w.D2, *Q = w.Q;
    for (int r = 6; r < t.rr1 - 6; r++)
        sweep<Vec>(rb_start(r, 6), t.cc1 - 6, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            const int i = r * TS + c;
            const int v1 = TS, v2 = 2 * TS;
            auto d = [&](int o) { return L::ld2(D2 + i + o); };
            auto q = [&](int o) { return L::ld2(Q + i + o); };
            const auto t1 = 0.14659728f * d(0) + 0.10359272f * (d(-v1 - 1) + d(-v1 + 1) + d(v1 - 1) + d(v1 + 1)) +
                            0.073203616f * (d(-2) + d(2) + d(-v2) + d(v2)) +
                            0.036554355f * (d(-v2 - 2) + d(-v2 + 2) + d(v2 - 2) + d(v2 + 2));
            const auto t2 = 0.07384412f * q(0) + 0.06207512f * (q(-1) + q(1) + q(-v1) + q(v1)) +
                            0.05218182f * (q(-v1 - 1) + q(-v1 + 1) + q(v1 - 1) + q(v1 + 1)) +
                            0.036874194f * (q(-2) + q(2) + q(-v2) + q(v2)) +
                            0.030997323f * (q(-v1 - 2) + q(-v1 + 2) + q(v1 - 2) + q(v1 + 2) + q(-v2 - 1) +
                                            q(-v2 + 1) + q(v2 - 1) + q(v2 + 1)) +
                            0.018413194f * (q(-v2 - 2) + q(-v2 + 2) + q(v2 - 2) + q(v2 + 2));
            L::set_flags(w.nyq + half(r, c), t1 - 0.5f * t2 > 0.0f);
        });
}

// Stage 7: majority vote of each flag with its eight nearest red/blue neighbours, in place.
void nyquist_cleanup(const work& w, const tile& t) {
    uint8_t* f = w.nyq;
    // Where no flag is set within two rows a site stays clear; most of an image is such.
    // A row is marked when it may hold a set flag.
    bool marked[TS];
    for (int r = 0; r < TS; r++) {
        uint64_t v = 0;
        for (int k = 0; k < TSH; k += 8) {
            uint64_t q;
            std::memcpy(&q, f + r * TSH + k, 8);
            v |= q;
        }
        marked[r] = v != 0;
    }
    for (int r = 8; r < t.rr1 - 8; r++) {
        if (!(marked[r - 2] | marked[r - 1] | marked[r] | marked[r + 1] | marked[r + 2])) continue;
        for (int c = rb_start(r, 8); c < t.cc1 - 8; c += 2) {
            const int n = f[half(r, c)] + f[half(r - 1, c - 1)] + f[half(r - 1, c + 1)] + f[half(r + 1, c - 1)] +
                          f[half(r + 1, c + 1)] + f[half(r, c - 2)] + f[half(r, c + 2)] + f[half(r - 2, c)] +
                          f[half(r + 2, c)];
            if (n > 4) f[half(r, c)] = 1;
            else if (n < 4) f[half(r, c)] = 0;
        }
        marked[r] = true;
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

// Stage 9: green at red/blue sites from the weighted directional differences. In place, but a
// site reads only the rows above and below, so a row is computed at once.
template <bool Vec>
void green_at_rb(const work& w, const tile& t) {
    const float *x = w.x, *dv = w.dv, *dh = w.dh;
    float *W = w.W, *G = w.G;
    for (int r = 8; r < t.rr1 - 8; r++)
        sweep<Vec>(rb_start(r, 8), t.cc1 - 8, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            const int i = r * TS + c, k = half(r, c);
            const F Wd = (L::ld(W + half(r - 1, c - 1)) + L::ld(W + half(r - 1, c + 1)) + L::ld(W + half(r + 1, c - 1)) +
                          L::ld(W + half(r + 1, c + 1))) * 0.25f;
            F wk = L::ld(W + k);
            wk = sel(vabs(0.5f - wk) < vabs(0.5f - Wd), Wd, wk);
            L::st(W + k, wk);
            const F c0 = (1.0f - wk) * L::ld2(dh + i) + wk * L::ld2(dv + i);
            L::st(w.C0 + k, c0);
            const F g = L::ld2(x + i) + c0;
            L::st2(G + i, g);
            const auto flagged = L::flag(w.nyq + k);
            const F ch = sq(g - (L::ld2(G + i - 1) + L::ld2(G + i + 1)) * 0.5f);
            const F cv = sq(g - (L::ld2(G + i - TS) + L::ld2(G + i + TS)) * 0.5f);
            L::st_pairs(w.curv + 2 * k, sel(flagged, ch, F{}), sel(flagged, cv, F{}));
        });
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
template <class F> inline F ratio_estimate(F base, F rat, F near, F far, F centre) {
    return sel(vabs(1.0f - rat) < arthresh, base * rat, near + (centre - far) * 0.5f);
}

// Pulls an estimate that undershoots `ref` towards the range of its two neighbours.
template <class F> inline F bound_low(F e, F ref, F n1, F n2) {
    const F cl = clampv(e, n1, n2);
    const F wt = 2.0f * (ref - e) / (eps + e + ref);
    return sel(e < ref, sel(2.0f * e < ref, cl, wt * e + (1.0f - wt) * cl), e);
}

// Stage 11: red/blue at blue/red sites along the two diagonals.
template <bool Vec>
void diagonal_estimates(const work& w, const tile& t) {
    const float *x = w.x, *P = w.P, *M = w.M, *Em = w.Em, *Ep = w.Ep;
    for (int r = 8; r < t.rr1 - 8; r++)
        sweep<Vec>(rb_start(r, 8), t.cc1 - 8, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            const int i = r * TS + c, k = half(r, c);
            const int se = TS + 1, nw = -TS - 1, ne = -TS + 1, sw = TS - 1;
            const F xc = L::ld2(x + i);
            const F xse = L::ld2(x + i + se), xnw = L::ld2(x + i + nw), xne = L::ld2(x + i + ne), xsw = L::ld2(x + i + sw);
            const F xse2 = L::ld2(x + i + 2 * se), xnw2 = L::ld2(x + i + 2 * nw), xne2 = L::ld2(x + i + 2 * ne),
                    xsw2 = L::ld2(x + i + 2 * sw);
            const F ese = ratio_estimate(xc, 2.0f * xse / (eps + xc + xse2), xse, xse2, xc);
            const F enw = ratio_estimate(xc, 2.0f * xnw / (eps + xc + xnw2), xnw, xnw2, xc);
            const F ene = ratio_estimate(xc, 2.0f * xne / (eps + xc + xne2), xne, xne2, xc);
            const F esw = ratio_estimate(xc, 2.0f * xsw / (eps + xc + xsw2), xsw, xsw2, xc);
            auto h = [&](const float* a, int dy, int dx) { return L::ld(a + half(r + dy, c + dx)); };
            const F Mc = L::ld(M + k), Pc = L::ld(P + k);
            const F wse = eps + Mc + h(M, 1, 1) + h(M, 2, 2);
            const F wnw = eps + Mc + h(M, -1, -1) + h(M, -2, -2);
            const F wne = eps + Pc + h(P, -1, 1) + h(P, -2, 2);
            const F wsw = eps + Pc + h(P, 1, -1) + h(P, 2, -2);
            F Bm = (wse * enw + wnw * ese) / (wnw + wse);
            F Bp = (wne * esw + wsw * ene) / (wsw + wne);
            auto e8 = [&](const float* E) {
                return eps2 + 0.13719495f * (h(E, 0, -1) + h(E, 0, 1) + h(E, -1, 0) + h(E, 1, 0)) +
                       0.056402527f * (h(E, -2, -1) + h(E, -2, 1) + h(E, -1, -2) + h(E, -1, 2) + h(E, 1, -2) +
                                       h(E, 1, 2) + h(E, 2, -1) + h(E, 2, 1));
            };
            const F vm = e8(Em), vp = e8(Ep);
            L::st(w.Pw + k, vm / (vm + vp));
            Bp = bound_low(Bp, xc, xne, xsw);
            Bm = bound_low(Bm, xc, xnw, xse);
            Bp = sel(Bp > clip_pt, clampv(Bp, xne, xsw), Bp);
            Bm = sel(Bm > clip_pt, clampv(Bm, xnw, xse), Bm);
            L::st(w.Bp + k, Bp);
            L::st(w.Bm + k, Bm);
        });
}

// Stage 12: red plus blue at red/blue sites. In place; a site reads only the rows above and below.
template <bool Vec>
void red_plus_blue(const work& w, const tile& t) {
    const float* x = w.x;
    float* Pw = w.Pw;
    for (int r = 10; r < t.rr1 - 10; r++)
        sweep<Vec>(rb_start(r, 10), t.cc1 - 10, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            const int k = half(r, c);
            const F Pd = (L::ld(Pw + half(r - 1, c - 1)) + L::ld(Pw + half(r - 1, c + 1)) +
                          L::ld(Pw + half(r + 1, c - 1)) + L::ld(Pw + half(r + 1, c + 1))) * 0.25f;
            F p = L::ld(Pw + k);
            p = sel(vabs(0.5f - p) < vabs(0.5f - Pd), Pd, p);
            L::st(Pw + k, p);
            L::st(w.S + k, (L::ld2(x + r * TS + c) + L::ld(w.Bm + k) * (1.0f - p) + L::ld(w.Bp + k) * p) * 0.5f);
        });
}

// Stage 13: where the diagonal weight is more decided than the direction weight, green is
// estimated again from red plus blue.
template <bool Vec>
void green_from_s(const work& w, const tile& t) {
    const float *x = w.x, *S = w.S, *V = w.V, *H = w.H, *W = w.W, *Pw = w.Pw;
    for (int r = 12; r < t.rr1 - 12; r++)
        sweep<Vec>(rb_start(r, 12), t.cc1 - 12, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            const int i = r * TS + c, k = half(r, c);
            const F wk = L::ld(W + k);
            const auto skip = vabs(0.5f - L::ld(Pw + k)) < vabs(0.5f - wk);
            const F s = L::ld(S + k);
            const F su = L::ld(S + k - 2 * TSH), sd = L::ld(S + k + 2 * TSH), sl = L::ld(S + k - 1), sr = L::ld(S + k + 1);
            const F xc = L::ld2(x + i);
            const F xu = L::ld2(x + i - TS), xd = L::ld2(x + i + TS), xl = L::ld2(x + i - 1), xr = L::ld2(x + i + 1);
            const F gu = ratio_estimate(s, 2.0f * xu / (eps + s + su), xu, su, s);
            const F gd = ratio_estimate(s, 2.0f * xd / (eps + s + sd), xd, sd, s);
            const F gl = ratio_estimate(s, 2.0f * xl / (eps + s + sl), xl, sl, s);
            const F gr = ratio_estimate(s, 2.0f * xr / (eps + s + sr), xr, sr, s);
            const F Vu = L::ld2(V + i - TS), Vd = L::ld2(V + i + TS), Hl = L::ld2(H + i - 1), Hr = L::ld2(H + i + 1);
            F Gv = (Vu * gd + Vd * gu) / (Vu + Vd);
            F Gh = (Hl * gr + Hr * gl) / (Hl + Hr);
            Gv = bound_low(Gv, s, xu, xd);
            Gh = bound_low(Gh, s, xl, xr);
            Gh = sel(Gh > clip_pt, clampv(Gh, xl, xr), Gh);
            Gv = sel(Gv > clip_pt, clampv(Gv, xu, xd), Gv);
            const F g = Gh * (1.0f - wk) + Gv * wk;
            L::st2(w.G + i, sel(skip, L::ld2(w.G + i), g));
            L::st(w.C0 + k, sel(skip, L::ld(w.C0 + k), g - xc));
        });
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
template <bool Vec>
void missing_difference(const work& w, const tile& t) {
    for (int r = 14; r < t.rr1 - 14; r++) {
        float* D = (r & 1) ? w.C0 : w.C1;
        sweep<Vec>(rb_start(r, 14), t.cc1 - 14, 2, [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            auto d = [&](int dy, int dx) { return L::ld(D + half(r + dy, c + dx)); };
            const F nw1 = d(-1, -1), ne1 = d(-1, 1), sw1 = d(1, -1), se1 = d(1, 1);
            const F nw3 = d(-3, -3), ne3 = d(-3, 3), sw3 = d(3, -3), se3 = d(3, 3);
            const F wnw = 1.0f / (eps + vabs(nw1 - se1) + vabs(nw1 - nw3) + vabs(se1 - nw3));
            const F wne = 1.0f / (eps + vabs(ne1 - sw1) + vabs(ne1 - ne3) + vabs(sw1 - ne3));
            const F wsw = 1.0f / (eps + vabs(sw1 - ne1) + vabs(sw1 - sw3) + vabs(ne1 - sw3));
            const F wse = 1.0f / (eps + vabs(se1 - nw1) + vabs(se1 - se3) + vabs(nw1 - se3));
            // The second side tap of ne and sw is the opposite near sample, not the far corner.
            const F nw = 1.325f * nw1 - 0.175f * nw3 - 0.075f * d(-1, -3) - 0.075f * d(-3, -1);
            const F ne = 1.325f * ne1 - 0.175f * ne3 - 0.075f * d(-1, 3) - 0.075f * se1;
            const F sw = 1.325f * sw1 - 0.175f * sw3 - 0.075f * d(1, -3) - 0.075f * nw1;
            const F se = 1.325f * se1 - 0.175f * se3 - 0.075f * d(1, 3) - 0.075f * d(3, 1);
            L::st(D + half(r, c), (wnw * nw + wne * ne + wsw * sw + wse * se) / (wnw + wne + wsw + wse));
        });
    }
}

template <class F> struct rgb_of {
    F r, g, b;
};

// Stage 16: the tile's inner 128 x 128 (or less) into the output planes.
template <bool Vec>
void output(const work& w, const tile& t, float* const* red, float* const* green, float* const* blue) {
    const float *G = w.G, *W = w.W, *C0 = w.C0, *C1 = w.C1;
    const int cend = t.cc1 - BORDER;
    for (int r = BORDER; r < t.rr1 - BORDER; r++) {
        float* ro = red[t.top + r] + t.left;
        float* go = green[t.top + r] + t.left;
        float* bo = blue[t.top + r] + t.left;
        const float* Gr = G + r * TS;
        auto rb_site = [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            const int k = half(r, c);
            const F g = L::ld2(Gr + c);
            return rgb_of<F>{out_scale * (g - L::ld(C0 + k)), out_scale * g, out_scale * (g - L::ld(C1 + k))};
        };
        auto green_site = [&](auto lanes, int c) {
            using L = decltype(lanes);
            using F = typename L::F;
            const int ku = half(r - 1, c), kd = half(r + 1, c), kl = half(r, c - 1), kr = half(r, c + 1);
            const F wu = L::ld(W + ku), wd = L::ld(W + kd), wl = 1.0f - L::ld(W + kl), wr = 1.0f - L::ld(W + kr);
            const F kn = 1.0f / (wu + wr + wl + wd);
            const F g = L::ld2(Gr + c);
            return rgb_of<F>{
                out_scale * (g - kn * (wu * L::ld(C0 + ku) + wr * L::ld(C0 + kr) + wl * L::ld(C0 + kl) + wd * L::ld(C0 + kd))),
                out_scale * g,
                out_scale * (g - kn * (wu * L::ld(C1 + ku) + wr * L::ld(C1 + kr) + wl * L::ld(C1 + kl) + wd * L::ld(C1 + kd)))};
        };
        int c = BORDER;
        if constexpr (Vec) {
            // Four pairs at a time, interleaved into whole stores: a pair is (red, green) in an
            // even row, (green, blue) in an odd one.
            const int odd = r & 1;
            for (; c + 7 < cend; c += 8) {
                const rgb_of<vf4> a = rb_site(V4{}, c + odd), b = green_site(V4{}, c + 1 - odd);
                const rgb_of<vf4>& first = odd ? b : a;
                const rgb_of<vf4>& second = odd ? a : b;
                V4::st_pairs(ro + c, first.r, second.r);
                V4::st_pairs(go + c, first.g, second.g);
                V4::st_pairs(bo + c, first.b, second.b);
            }
        }
        for (; c < cend; c++) {
            const rgb_of<float> v = S1::green(r, c) ? green_site(S1{}, c) : rb_site(S1{}, c);
            ro[c] = v.r;
            go[c] = v.g;
            bo[c] = v.b;
        }
    }
}

template <bool Vec>
int demosaic(const float* const* raw, float* const* red, float* const* green, float* const* blue, int width,
             int height) noexcept {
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

            fill<Vec>(w, t, raw, width, height);
            gradients<Vec>(w, t);
            diagonals<Vec>(w, t);
            directional<Vec>(w, t);
            smoother<Vec>(w, t);
            direction_weight<Vec>(w, t);
            nyquist_test<Vec>(w, t);
            nyquist_cleanup(w, t);
            nyquist_weights(w, t);
            green_at_rb<Vec>(w, t);
            nyquist_refine(w, t);
            diagonal_estimates<Vec>(w, t);
            red_plus_blue<Vec>(w, t);
            green_from_s<Vec>(w, t);
            split_differences(w, t);
            missing_difference<Vec>(w, t);
            output<Vec>(w, t, red, green, blue);
        }

    std::free(block);
    std::printf("Amaze took %.2f s\n", double(std::clock() - t0) / CLOCKS_PER_SEC);
    return 1;
}

}  // namespace

int amaze_demosaic(const float* const* raw, float* const* red, float* const* green, float* const* blue,
                   int width, int height) noexcept {
    return demosaic<true>(raw, red, green, blue, width, height);
}

int amaze_demosaic_one_site(const float* const* raw, float* const* red, float* const* green, float* const* blue,
                            int width, int height) noexcept {
    return demosaic<false>(raw, red, green, blue, width, height);
}
