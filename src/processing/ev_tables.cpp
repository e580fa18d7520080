#include "processing/ev_tables.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace {

int32_t raw2ev_table[RAW2EV_SIZE];
double raw2ev_double_table[RAW2EV_SIZE];
int32_t ev2raw_table[EV2RAW_MAX - EV2RAW_MIN + 1];
std::once_flag raw2ev_built, raw2ev_double_built, ev2raw_built;

// ln(i) / ln 2 * 32768, computed with the natural logarithm and this exact
// constant: log2() gives different truncated values (for example at i = 8).
double ev_of_level(int i) { return std::log(double(i)) * 1.4426950408889634 * double(EV_UNIT); }

void build_raw2ev() {
    for (int j = 0; j < RAW2EV_ZERO; j++) raw2ev_table[j] = 0;
    // The log of zero is minus infinity; converting that to int is undefined, so
    // the most negative value is stored directly.
    raw2ev_table[RAW2EV_ZERO] = INT32_MIN;
    for (int i = 1; i < RAW2EV_SIZE - RAW2EV_ZERO; i++)
        raw2ev_table[RAW2EV_ZERO + i] = int32_t(ev_of_level(i));
}

void build_raw2ev_double() {
    for (int j = 0; j < RAW2EV_ZERO; j++) raw2ev_double_table[j] = 0.0;
    raw2ev_double_table[RAW2EV_ZERO] = -std::numeric_limits<double>::infinity();
    for (int i = 1; i < RAW2EV_SIZE - RAW2EV_ZERO; i++)
        raw2ev_double_table[RAW2EV_ZERO + i] = ev_of_level(i);
}

void build_ev2raw() {
    for (int32_t e = EV2RAW_MIN; e <= EV2RAW_MAX; e++)
        ev2raw_table[e - EV2RAW_MIN] = int32_t(std::pow(2.0, double(e) / double(EV_UNIT)));
}

bool black_level_usable(int black) {
    if (black > RAW2EV_ZERO) {
        std::fputs("Black level too large for processing\n", stderr);
        return false;
    }
    return true;
}

}  // namespace

raw2ev_view get_raw2ev_lut(int black) {
    std::call_once(raw2ev_built, build_raw2ev);
    if (!black_level_usable(black)) return {};
    return {raw2ev_table, int64_t(RAW2EV_ZERO) - black};
}

raw2ev_double_view get_raw2ev_lut_double(int black) {
    std::call_once(raw2ev_double_built, build_raw2ev_double);
    if (!black_level_usable(black)) return {};
    return {raw2ev_double_table, int64_t(RAW2EV_ZERO) - black};
}

ev2raw_view get_ev2raw_lut() {
    std::call_once(ev2raw_built, build_ev2raw);
    return {ev2raw_table};
}
