// Fixed pattern noise and vertical stripes through a real mount: clips with
// planted column and row offsets and per-column gains, read back with dcraw.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/mount_helper.h"
#include "support/raw_readers.h"
#include "support/run_command.h"

namespace {

using corvex::test::pgm;
using corvex::test::planted_faults;
using corvex::test::shell_quote;
using corvex::test::simple_clip;
using corvex::test::simple_clip_options;
using corvex_test::corvex_mount;
using corvex_test::mount_options;

constexpr int FRAMES = 4;
constexpr int BLACK = 2047;  // the clip writer's black level of 14-bit clips

// The samples dcraw reads from a mounted frame (the whole frame is the active area).
pgm dcraw_samples(const std::string& path) {
    pgm image;
    corvex_test::process_result r = corvex_test::run_shell("dcraw -D -4 -c " + shell_quote(path), 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(corvex::test::parse_pgm(r.out, &image)) << path;
    return image;
}

// Mean of one column (or row) over the samples of one row (column) parity.
double line_mean(const pgm& f, bool column, int index, int parity) {
    double sum = 0;
    int n = 0;
    const int len = column ? f.height : f.width;
    for (int i = parity; i < len; i += 2, n++)
        sum += column ? f.samples[size_t(i) * f.width + index] : f.samples[size_t(index) * f.width + i];
    return sum / n;
}

class ColumnCorrections : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        if (!corvex::test::have_program("dcraw")) GTEST_SKIP() << "dcraw missing: run scripts/install-deps.sh";
        src_ = tmp_ / "src";
        mkdir(src_.c_str(), 0755);
    }

    void TearDown() override {
        if (!mount_) return;
        EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
    }

    void mount(const std::string& option) {
        mount_options mo;
        mo.extra_args = {option};
        mount_ = std::make_unique<corvex_mount>(src_, mo);
        ASSERT_TRUE(mount_->start()) << mount_->error();
    }

    std::string frame(const std::string& clip, int n) const {
        return mount_->path(clip + ".KRX/" + corvex_test::frame_name(clip, n));
    }

    corvex_test::temp_dir tmp_;
    std::string src_;
    std::unique_ptr<corvex_mount> mount_;
};

// Offsets on a whole even column, a whole odd column and a whole row of a
// frame that is not square; every frame of the clip comes back without them.
TEST_F(ColumnCorrections, PatternNoiseRemovesPlantedColumnAndRowOffsets) {
    simple_clip_options o;
    o.frames = FRAMES;
    o.width = 160;
    o.height = 96;
    o.audio = false;
    planted_faults faults;
    faults.column_offsets = {{40, 40}, {77, -30}};
    faults.row_offsets = {{50, 35}};
    o.frame_source = [&](int n) { return corvex::test::planted_frame(o.width, o.height, o.bpp, BLACK, faults, n); };
    const simple_clip clip = corvex::test::make_simple_clip(src_, "P001.KRX", o);
    mount("--fix-pattern-noise");

    for (int n = 0; n < FRAMES; n++) {
        const pgm f = dcraw_samples(frame("P001", n));
        ASSERT_EQ(f.width, 160);
        ASSERT_EQ(f.height, 96);
        ASSERT_NE(f.samples, clip.frames[size_t(n)]) << "frame " << n << " served uncorrected";
        for (int parity = 0; parity < 2; parity++) {
            for (int col : {40, 77}) {
                const double around = (line_mean(f, true, col - 2, parity) + line_mean(f, true, col + 2, parity)) / 2;
                EXPECT_NEAR(line_mean(f, true, col, parity), around, 4.0) << "frame " << n << " column " << col;
            }
            const double around = (line_mean(f, false, 48, parity) + line_mean(f, false, 52, parity)) / 2;
            EXPECT_NEAR(line_mean(f, false, 50, parity), around, 4.0) << "frame " << n << " row 50";
        }
    }
    EXPECT_NE(mount_->stdout_text().find("Fixing pattern noise...\n"), std::string::npos);
}

// Level above black of column position k, relative to positions 0 and 1.
double position_gain(const pgm& f, int black, int k) {
    double at[8] = {};
    for (size_t i = 0; i < f.samples.size(); i++) at[i % 8] += f.samples[i] - black;
    return 2 * at[k] / (at[0] + at[1]);
}

// Frames alternate between two sets of stripe gains. The gains are measured
// once, on whichever frame is asked first, and every frame of the clip gets
// that frame's correction: frames like it come out flat, the others keep the
// ratio of their gains to the measured ones.
TEST_F(ColumnCorrections, StripesAreMeasuredOnceOnTheFirstFrameAskedFor) {
    simple_clip_options o;
    o.frames = 6;
    o.width = 256;
    o.height = 64;
    o.audio = false;
    planted_faults a, b;
    a.level = b.level = 3000;
    const double ga[8] = {1, 1, 1, 0.95, 1, 1, 1.04, 1};
    const double gb[8] = {1, 1, 1.03, 1, 1, 0.97, 1, 1};
    std::copy(ga, ga + 8, a.gains);
    std::copy(gb, gb + 8, b.gains);
    o.frame_source = [&](int n) {
        return corvex::test::planted_frame(o.width, o.height, o.bpp, BLACK, n % 2 ? b : a, n);
    };
    const simple_clip clip = corvex::test::make_simple_clip(src_, "S001.KRX", o);
    ASSERT_EQ(clip.rawi.raw_info.black_level, BLACK);

    struct Order {
        int first;
        const double* measured;
    };
    for (const Order order : {Order{3, gb}, Order{0, ga}}) {
        mount("--stripes");  // a fresh program: no clip measured yet
        std::vector<int> reads = {order.first};
        for (int n = 0; n < o.frames; n++)
            if (n != order.first) reads.push_back(n);
        for (int n : reads) {
            const pgm f = dcraw_samples(frame("S001", n));
            ASSERT_EQ(f.samples.size(), size_t(256) * 64);
            const double* planted = n % 2 ? gb : ga;
            for (int k = 2; k < 8; k++)
                EXPECT_NEAR(position_gain(f, BLACK, k), planted[k] / order.measured[k], 0.003)
                    << "frame " << n << " position " << k << ", frame " << order.first << " read first";
        }
        EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
        mount_.reset();
    }
}

}  // namespace
