// Dual-ISO clips reconstructed in full through a real mount, read back with
// dcraw and exiftool and compared with the scene the writer recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/clip_writer.h"
#include "support/dual_iso_frame.h"
#include "support/dual_iso_scenes.h"
#include "support/mount_helper.h"
#include "support/raw_readers.h"
#include "support/run_command.h"

namespace {

using corvex::test::dual_iso_frame;
using corvex::test::dual_iso_recipe;
using corvex::test::shell_quote;
using corvex_test::corvex_mount;
using corvex_test::mount_options;

constexpr int FRAMES = 2;

// A patch below and one above the bright rows' clip level, for the striping check.
const std::vector<corvex::test::flat_patch> kPatches = {{24, 24, 40, 300}, {160, 120, 40, 2500}};

dual_iso_recipe clip_recipe() { return corvex::test::natural_dual_iso_recipe_with_patches(kPatches); }

// Within a few pixels of a patch's sharp edge the interpolation from rows two
// away cannot follow the scene.
bool near_patch_edge(int x, int y) {
    for (const auto& p : kPatches) {
        const bool inside_outer = x >= p.x - 6 && x < p.x + p.size + 6 && y >= p.y - 6 && y < p.y + p.size + 6;
        const bool inside_inner = x >= p.x + 6 && x < p.x + p.size - 6 && y >= p.y + 6 && y < p.y + p.size - 6;
        if (inside_outer && !inside_inner) return true;
    }
    return false;
}

class DualIsoMount : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        ASSERT_TRUE(corvex::test::have_programs({"dcraw", "exiftool"}))
            << "dcraw or exiftool missing: run scripts/install-deps.sh";
        src_ = tmp_ / "src";
        mkdir(src_.c_str(), 0755);
        corvex::test::make_dual_iso_clip(src_, "A001.KRX", clip_recipe(), FRAMES);
        plain_ = corvex::test::make_simple_clip(src_, "B001.KRX", 1, 64, 48, 14);
    }

    void mount(std::vector<std::string> args) {
        mount_options mo;
        mo.extra_args = std::move(args);
        mount_ = std::make_unique<corvex_mount>(src_, mo);
        ASSERT_TRUE(mount_->start()) << mount_->error();
    }

    void TearDown() override {
        if (mount_) {
            EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
        }
    }

    std::string frame_path(const std::string& clip, int frame) const {
        return mount_->path(clip + ".KRX/" + corvex_test::frame_name(clip, frame));
    }

    corvex::test::pgm raw_of(const std::string& path) {
        corvex::test::pgm p;
        EXPECT_TRUE(corvex::test::parse_pgm(corvex::test::run_command("dcraw -D -4 -c " + shell_quote(path)).output, &p))
            << path;
        return p;
    }

    corvex::test::temp_dir tmp_;
    std::string src_;
    corvex::test::simple_clip plain_;
    std::unique_ptr<corvex_mount> mount_;
};

// Every frame of the clip comes back on four times the scale within 0.1 EV of
// the scene, clipped bright rows included, without line-pair striping; with
// chroma smoothing as well; by the default edge-directed interpolation with
// its alias map and by mean23.
TEST_F(DualIsoMount, FramesComeBackReconstructedOnFourTimesTheScale) {
    for (bool mean23 : {false, true})
        for (bool smooth : {false, true}) {
            std::vector<std::string> args = {"--dual-iso"};
            if (mean23) args.push_back("--mean23");
            if (smooth) args.push_back("--cs5x5");
            mount(args);
            for (int i = 0; i < FRAMES; i++) {
                dual_iso_recipe s = clip_recipe();
                s.seed += uint32_t(i);
                const dual_iso_frame truth = corvex::test::make_dual_iso_frame(s);
                const std::string path = frame_path("A001", i);

                auto tags = corvex::test::exif_tags(path, true);
                EXPECT_EQ(tags["BlackLevel"], std::to_string(4 * truth.black)) << path;
                EXPECT_EQ(tags["WhiteLevel"], std::to_string(4 * truth.white)) << path;

                const corvex::test::pgm raw = raw_of(path);
                ASSERT_EQ(raw.width, truth.width);
                ASSERT_EQ(raw.height, truth.height);
                double worst = 0;
                int checked = 0, clipped = 0, worst_x = -1, worst_y = -1;
                for (int y = 16; y < truth.height - 16; y++)
                    for (int x = 16; x < truth.width - 16; x++) {
                        const size_t k = truth.at(x, y);
                        if (truth.level[k] < 64 || near_patch_edge(x, y)) continue;
                        const double got = raw.samples[k] - 4.0 * truth.black,
                                     want = truth.truth[k] - 4.0 * truth.black;
                        const double ev = got > 0 ? std::fabs(std::log2(got / want)) : 99.0;
                        if (ev > worst) {
                            worst = ev;
                            worst_x = x;
                            worst_y = y;
                        }
                        checked++;
                        clipped += truth.clipped[k];
                    }
                EXPECT_LT(worst, 0.1) << path << (mean23 ? " --mean23" : "") << (smooth ? " --cs5x5" : "") << " at "
                                      << worst_x << "," << worst_y;
                EXPECT_GT(checked, 20000);
                EXPECT_GT(clipped, 500);

                for (const auto& p : kPatches) {
                    double sum[2] = {0, 0};
                    int count[2] = {0, 0};
                    for (int y = p.y + 4; y < p.y + p.size - 4; y++)
                        for (int x = p.x + 4; x < p.x + p.size - 4; x++) {
                            if (corvex::test::dual_iso_colour(s, x, y) != 1) continue;
                            sum[truth.bright_row(y)] += raw.samples[truth.at(x, y)] - 4.0 * truth.black;
                            count[truth.bright_row(y)]++;
                        }
                    EXPECT_NEAR((sum[1] / count[1]) / (sum[0] / count[0]), 1.0, 0.01) << "patch at level " << p.level;
                }
            }
            EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
            const std::string out = mount_->stdout_text();
            EXPECT_EQ(out.find("Interpolation   : mean23\n") != std::string::npos, mean23);
            EXPECT_EQ(out.find("Edge-directed interpolation...\n") != std::string::npos, !mean23);
            EXPECT_NE(out.find("Building alias map...\n"), std::string::npos);
            mount_.reset();
        }
}

// A frame without dual ISO is served with the ordinary corrections: as recorded
// (no focus-pixel map here), its levels unchanged.
TEST_F(DualIsoMount, AnOrdinaryFrameIsServedAsRecorded) {
    mount({"--dual-iso", "--mean23"});
    const std::string path = frame_path("B001", 0);
    const corvex::test::pgm raw = raw_of(path);
    EXPECT_EQ(raw.samples, plain_.frames[0]);
    auto tags = corvex::test::exif_tags(path, true);
    EXPECT_EQ(tags["BlackLevel"], std::to_string(plain_.rawi.raw_info.black_level));
}

// A sharp slanted edge where the bright rows clip comes out closer to the
// scene along the edge by the default interpolation than by mean23;
// --no-alias-map leaves the map out and --alias-map puts it back.
TEST_F(DualIsoMount, TheDefaultInterpolationFollowsASlantedEdgeBetterThanMean23) {
    const corvex::test::slanted_edge edge{120, 40, 96, 3000, 10000};
    corvex::test::make_dual_iso_clip(src_, "C001.KRX", corvex::test::natural_dual_iso_recipe_with_slanted_edge(edge));
    const dual_iso_frame truth =
        corvex::test::make_dual_iso_frame(corvex::test::natural_dual_iso_recipe_with_slanted_edge(edge));
    struct Run {
        std::vector<std::string> args;
        bool alias_map;
        double error = 0;
    };
    Run runs[] = {{{"--dual-iso"}, true},
                  {{"--dual-iso", "--mean23"}, true},
                  {{"--dual-iso", "--no-alias-map"}, false},
                  {{"--dual-iso", "--no-alias-map", "--alias-map"}, true}};
    for (Run& r : runs) {
        mount(r.args);
        const corvex::test::pgm raw = raw_of(frame_path("C001", 0));
        ASSERT_EQ(raw.samples.size(), truth.samples.size());
        r.error = corvex::test::slanted_edge_error(truth, raw.samples, edge);
        EXPECT_EQ(mount_->unmount(), 0) << mount_->stderr_text();
        EXPECT_EQ(mount_->stdout_text().find("Building alias map...\n") != std::string::npos, r.alias_map)
            << r.args.back();
        mount_.reset();
    }
    std::printf("slanted edge through the mount: mean error %.4f EV default, %.4f EV mean23\n", runs[0].error,
                runs[1].error);
    EXPECT_LT(runs[0].error, 0.75 * runs[1].error);
    EXPECT_EQ(runs[3].error, runs[0].error);
}

}  // namespace
