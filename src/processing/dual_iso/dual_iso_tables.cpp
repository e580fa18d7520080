#include "processing/dual_iso/dual_iso_tables.h"

#include <algorithm>
#include <cmath>

#include "processing/frame_pool.h"

namespace {

// Kept apart from their set records so that the 36 MiB stay zero-initialised
// (untouched pages cost nothing until a step first builds its set).
int32_t raw2ev_storage[DUAL_ISO_TABLE_SETS][DUAL_ISO_RAW2EV_SIZE];
int32_t ev2raw_storage[DUAL_ISO_TABLE_SETS][DUAL_ISO_EV2RAW_SIZE];
double curve_storage[DUAL_ISO_CURVE_SIZE];

dual_iso_table_set table_sets[DUAL_ISO_TABLE_SETS] = {
    {{}, -1, 0, raw2ev_storage[0], ev2raw_storage[0]},
    {{}, -1, 0, raw2ev_storage[1], ev2raw_storage[1]},
    {{}, -1, 0, raw2ev_storage[2], ev2raw_storage[2]},
    {{}, -1, 0, raw2ev_storage[3], ev2raw_storage[3]},
};
dual_iso_fullres_curve_storage fullres_curve = {{}, -1, 0, curve_storage};

constexpr int64_t BUILD_GRAIN = 16384;

// log2(d) * 32768 to the nearest code, halves away from zero.
int32_t ev_code(double d) { return int32_t(std::lround(std::log2(d) * 32768.0)); }
// 64 * 2^(e / 32768) to the nearest 20-bit unit.
int64_t level_of(int64_t e) { return std::llround(64.0 * std::exp2(double(e) / 32768.0)); }

}  // namespace

void dual_iso_build_tables(int32_t* raw2ev, int32_t* ev2raw, int black, int white) {
    corvex::frame_pool_for(DUAL_ISO_RAW2EV_SIZE, BUILD_GRAIN, [&](int64_t begin, int64_t end) {
        for (int64_t v = begin; v < end; v++) {
            double d = double(v - black) / 64.0;  // distance from black in 14-bit steps
            if (d <= -1023)
                raw2ev[v] = -327680;
            else if (d > 0)
                raw2ev[v] = ev_code(d + 1);
            else
                raw2ev[v] = -ev_code(1 - d);
        }
    });

    int32_t* code0 = ev2raw - DUAL_ISO_EV_MIN;  // entry of EV code 0
    corvex::frame_pool_for(DUAL_ISO_EV2RAW_SIZE, BUILD_GRAIN, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++) {
            int64_t e = i + DUAL_ISO_EV_MIN;
            int64_t r = e < 0 ? std::max<int64_t>(0, black + 64 - level_of(-e))
                              : std::min<int64_t>(black - 64 + level_of(e), DUAL_ISO_RAW_MAX);
            ev2raw[i] = int32_t(r);
        }
    });

    // Codes at or above the white level's code give at least white. Only the
    // codes 0..0x6FFFF are raised: when white lies below black its code is
    // negative, and the negative codes stay at or below black.
    int32_t white_code = raw2ev[std::clamp(white, 0, DUAL_ISO_RAW_MAX)];
    for (int64_t e = std::max(white_code, 0); e <= DUAL_ISO_EV_MAX; e++)
        if (code0[e] < white) code0[e] = white;

    // Raw value 0 maps back to 0. With a negative black its code could lie
    // beyond the table, so the index is held inside it.
    int64_t zero_code = std::clamp<int64_t>(raw2ev[0], DUAL_ISO_EV_MIN, DUAL_ISO_EV_MAX);
    code0[zero_code] = 0;
}

int clipped_mean_of_2(int a, int b, int clip) {
    if (a < clip && b < clip) return int((int64_t(a) + b) / 2);
    return clip;
}

int clipped_mean_of_3(int a, int b, int c, int clip) {
    int m = int((int64_t(a) + b + c) / 3);
    if (a < clip && b < clip && c < clip) return m;
    return std::max(m, clip);
}

dual_iso_tables_lock::dual_iso_tables_lock(dual_iso_table_id id, int black, int white)
    : set_(table_sets[id]), hold_(set_.lock) {
    // A set with no build yet is built whatever black it is asked for.
    if (set_.builds > 0 && set_.built_black == black) return;
    dual_iso_build_tables(set_.raw2ev, set_.ev2raw, black, white);
    // Recorded only once the tables are complete.
    set_.built_black = black;
    set_.builds++;
}

dual_iso_fullres_curve_storage& dual_iso_fullres_curve() { return fullres_curve; }

long dual_iso_table_builds(dual_iso_table_id id) {
    std::lock_guard<std::mutex> hold(table_sets[id].lock);
    return table_sets[id].builds;
}

void dual_iso_reset_tables_for_tests() {
    for (dual_iso_table_set& s : table_sets) {
        std::lock_guard<std::mutex> hold(s.lock);
        s.built_black = -1;
        s.builds = 0;
    }
    std::lock_guard<std::mutex> hold(fullres_curve.lock);
    fullres_curve.built_black = -1;
    fullres_curve.builds = 0;
}
