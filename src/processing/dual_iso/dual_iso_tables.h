// The 20-bit working tables of the full dual-ISO reconstruction.
//
// Inside the reconstruction a sample is a 20-bit value (the 14-bit sample
// times 64) and an EV code is an int in 1/32768 EV. Four steps convert between
// the two, each through its own pair of tables (a "table set"): raw-to-EV with
// one entry per 20-bit value, EV-to-raw with one entry per code from -0x50000
// (-10 EV) to 0x6FFFF (just under 14 EV).
//
// A set is static, starts unbuilt, and is rebuilt only when a step brings a
// black level other than the one it was built for. The white level is not
// part of that key: a later frame with the same black level and another white
// level uses the tables built with the earlier white level.
//
// Usage, inside one step:
//     dual_iso_tables_lock t(DUAL_ISO_TABLES_MEAN23, black, white);
//     int32_t e = t.ev(v);        // raw-to-EV, v clamped to 0..0xFFFFF
//     int32_t r = t.raw(e);       // EV-to-raw, e clamped to -0x50000..0x6FFFF
// The set's lock is held until t goes out of scope, so a rebuild never
// overlaps a reader. A thread holds at most one set's lock at a time.
#pragma once
#include <cstdint>
#include <mutex>

#include "common/fault_cleanup.h"

constexpr int32_t DUAL_ISO_RAW_MAX = 0xFFFFF;                   // largest 20-bit value
constexpr int32_t DUAL_ISO_RAW2EV_SIZE = DUAL_ISO_RAW_MAX + 1;  // 1,048,576
constexpr int32_t DUAL_ISO_EV_MIN = -0x50000;                   // first EV-to-raw code
constexpr int32_t DUAL_ISO_EV_MAX = 0x6FFFF;                    // last EV-to-raw code
constexpr int32_t DUAL_ISO_EV2RAW_SIZE = DUAL_ISO_EV_MAX - DUAL_ISO_EV_MIN + 1;  // 786,432

// Fills raw2ev (DUAL_ISO_RAW2EV_SIZE entries) and ev2raw (DUAL_ISO_EV2RAW_SIZE
// entries, ev2raw[0] being code -0x50000) for a black and a white level in
// 20-bit units. Entry v of raw2ev is log2(1 + (v - black) / 64) EV above black
// (mirrored below black, floored at -10 EV); EV-to-raw is its inverse, with
// codes at or above the white level's code giving at least white and the code
// of raw value 0 giving 0. The result does not depend on the number of threads.
void dual_iso_build_tables(int32_t* raw2ev, int32_t* ev2raw, int black, int white);

// (a + b) / 2 when both are below clip, else clip.
int clipped_mean_of_2(int a, int b, int clip);
// m = (a + b + c) / 3; m when all three are below clip, else the larger of m and clip.
int clipped_mean_of_3(int a, int b, int c, int clip);

// The four steps that keep a table set of their own.
enum dual_iso_table_id {
    DUAL_ISO_TABLES_MEAN23 = 0,   // mean23 interpolation
    DUAL_ISO_TABLES_EDGE = 1,     // edge-directed interpolation
    DUAL_ISO_TABLES_HALFRES = 2,  // half-resolution blending, its 20-bit chroma smoothing and the alias map
    DUAL_ISO_TABLES_FINAL = 3,    // final blending
    DUAL_ISO_TABLE_SETS = 4,
};

struct dual_iso_table_set {
    std::mutex lock;
    int built_black = -1;  // black level of the tables; -1 until the first complete build
    long builds = 0;       // complete builds since start (or since the test reset)
    int32_t* raw2ev;       // static storage, DUAL_ISO_RAW2EV_SIZE entries
    int32_t* ev2raw;       // static storage, DUAL_ISO_EV2RAW_SIZE entries (code -0x50000 first)
};

// Holds one set's lock for its lifetime, after applying the rebuild rule; the
// hold is recorded, so an operation guard lets go of it after a fault.
class dual_iso_tables_lock {
public:
    dual_iso_tables_lock(dual_iso_table_id id, int black, int white);
    dual_iso_tables_lock(const dual_iso_tables_lock&) = delete;
    dual_iso_tables_lock& operator=(const dual_iso_tables_lock&) = delete;

    int32_t ev(int64_t v) const {
        if (v < 0) v = 0;
        if (v > DUAL_ISO_RAW_MAX) v = DUAL_ISO_RAW_MAX;
        return set_.raw2ev[v];
    }
    int32_t raw(int64_t e) const {
        if (e < DUAL_ISO_EV_MIN) e = DUAL_ISO_EV_MIN;
        if (e > DUAL_ISO_EV_MAX) e = DUAL_ISO_EV_MAX;
        return set_.ev2raw[e - DUAL_ISO_EV_MIN];
    }
    // The tables themselves, for steps that pass them on.
    const int32_t* raw2ev() const { return set_.raw2ev; }
    const int32_t* ev2raw() const { return set_.ev2raw; }

private:
    dual_iso_table_set& set_;
    fault_guarded_lock hold_;
};

// The full-resolution curve's storage: one weight per 20-bit value, with the
// black level it was built for (-1 until built) and its own lock. Its users
// take their step's table lock first and this lock second, and hold it while
// they read the curve; it is rebuilt only while the lock is held.
constexpr int32_t DUAL_ISO_CURVE_SIZE = DUAL_ISO_RAW2EV_SIZE;
struct dual_iso_fullres_curve_storage {
    std::mutex lock;
    int built_black = -1;
    long builds = 0;
    double* values;  // static storage, DUAL_ISO_CURVE_SIZE entries
};
dual_iso_fullres_curve_storage& dual_iso_fullres_curve();

// Complete builds of one table set since start.
long dual_iso_table_builds(dual_iso_table_id id);

// Tests only: forget every table set and the curve (each back to unbuilt, build
// counts 0), so a test sees first-use behaviour whatever ran before it. Must
// not run while a reconstruction does.
void dual_iso_reset_tables_for_tests();
