#include "fs/frame_size.h"

#include <gtest/gtest.h>

namespace {

TEST(FrameSampleSize, SixtyFourBitProductRefusedWhenTheFrameFileWouldReachTwoGibibytes) {
    struct Case {
        uint32_t width, height;
        bool ok;
        uint64_t size;
    } cases[] = {
        {1920, 1080, true, 4147200},
        {0, 1080, true, 0},
        {32767, 32767, true, 2147352578},  // with the header area 65,534 bytes below 2 GiB
        {32767, 32768, false, 0},          // with the header area exactly 2 GiB
        {32768, 32768, false, 0},          // the samples alone 2 GiB
        {65535, 32769, false, 0},          // wraps to 65,534 bytes in 32 bits
        {65535, 65535, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        uint64_t size = 12345;
        EXPECT_EQ(frame_sample_size(c.width, c.height, &size), c.ok);
        EXPECT_EQ(size, c.ok ? c.size : 12345u);
    }
}

}  // namespace
