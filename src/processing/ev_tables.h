// Raw-to-EV and EV-to-raw lookup tables. EV values are in 1/32768 EV: e stands
// for the linear level 2^(e/32768) above the black level. The tables are built
// once (main builds them before any thread exists) and only read afterwards.
#pragma once
#include <cstdint>

constexpr int EV_UNIT = 32768;               // one EV
constexpr int RAW2EV_SIZE = 32768;           // T[0..32767]; T[16384] is the log of zero
constexpr int RAW2EV_ZERO = 16384;
constexpr int32_t EV2RAW_MIN = -327680;      // ten EV below
constexpr int32_t EV2RAW_MAX = 458751;       // just under fourteen EV above
constexpr int32_t EV_RESULT_MAX = 458751;    // EV-to-raw rule clamps to 0 .. this

// A table shifted by the black level: entry(v) = T[16384 - black + v]. Raw values
// outside the table (above black + 16383, or below black - 16384) take the nearest
// entry, so no lookup can leave the table.
template <class T>
struct raw2ev_view_t {
    const T* table = nullptr;  // T[0], or null when the black level is too large
    int64_t offset = 0;        // 16384 - black

    explicit operator bool() const { return table != nullptr; }
    T operator[](int64_t v) const {
        int64_t i = offset + v;
        if (i < 0) i = 0;
        if (i > RAW2EV_SIZE - 1) i = RAW2EV_SIZE - 1;
        return table[i];
    }
};
using raw2ev_view = raw2ev_view_t<int32_t>;
using raw2ev_double_view = raw2ev_view_t<double>;

// The EV-to-raw table indexed by EV value directly, -327680 .. 458751; an index
// outside that range takes the nearest entry.
struct ev2raw_view {
    const int32_t* table = nullptr;  // entry(-327680)

    int32_t operator[](int64_t e) const {
        if (e < EV2RAW_MIN) e = EV2RAW_MIN;
        if (e > EV2RAW_MAX) e = EV2RAW_MAX;
        return table[e - EV2RAW_MIN];
    }
    // The EV-to-raw rule of the 16-bit corrections: black + entry(e clamped to
    // 0 .. 458751), stored as a 16-bit sample; never below black + 1, never above
    // black + 16383.
    uint16_t to_raw(int32_t e, int black) const {
        if (e < 0) e = 0;
        if (e > EV_RESULT_MAX) e = EV_RESULT_MAX;
        return uint16_t(uint32_t(black) + uint32_t(table[e - EV2RAW_MIN]));
    }
};

// Null view (with "Black level too large for processing\n" on standard error) when
// black > 16384. The table is built on the first call and never again.
raw2ev_view get_raw2ev_lut(int black);
raw2ev_double_view get_raw2ev_lut_double(int black);
ev2raw_view get_ev2raw_lut();
