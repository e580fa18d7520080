// Settings changed by a test for one scope: every field of the record is kept
// when the scope begins and put back when it ends, whatever the test changed.
#pragma once
#include "common/settings.h"

namespace corvex::test {

class saved_settings {
public:
    saved_settings() : saved_(corvex_load_settings()) {}
    ~saved_settings() { corvex_store_settings(saved_); }
    saved_settings(const saved_settings&) = delete;
    saved_settings& operator=(const saved_settings&) = delete;

private:
    corvex_option_values saved_;
};

}  // namespace corvex::test
