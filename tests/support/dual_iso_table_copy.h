// A copy of one dual-ISO table set, taken under its lock (which builds it for
// the levels), from which tests compute the values a step must give.
#pragma once
#include <cstdint>
#include <vector>

#include "processing/dual_iso/dual_iso_tables.h"

namespace corvex::test {

class dual_iso_table_copy {
public:
    dual_iso_table_copy(dual_iso_table_id id, int black, int white) {
        dual_iso_tables_lock t(id, black, white);
        raw2ev_.assign(t.raw2ev(), t.raw2ev() + DUAL_ISO_RAW2EV_SIZE);
        ev2raw_.assign(t.ev2raw(), t.ev2raw() + DUAL_ISO_EV2RAW_SIZE);
    }
    int32_t ev(int32_t v) const { return raw2ev_[size_t(v)]; }
    int32_t raw(int32_t e) const { return ev2raw_[size_t(e - DUAL_ISO_EV_MIN)]; }

private:
    std::vector<int32_t> raw2ev_, ev2raw_;
};

}  // namespace corvex::test
