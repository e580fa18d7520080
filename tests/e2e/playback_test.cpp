// Playback and browsing through a real mount: frames read in order (produced
// ahead) hold the same bytes as frames produced one at a time on demand, and
// reads of the header area alone are answered without decoding the payload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/clip_writer.h"
#include "support/mount_helper.h"
#include "support/operations_helper.h"
#include "support/run_command.h"

namespace {

using corvex::test::bytes;
using corvex::test::payload_layout;
using corvex::test::shell_quote;
using corvex::test::simple_clip;
using corvex::test::simple_clip_options;
using corvex_test::corvex_mount;
using corvex_test::frame_name;
using corvex_test::mount_options;
using corvex_test::process_result;

constexpr uint64_t HEADER = 65536;
constexpr int W = 64, H = 32;

process_result sh(const std::string& command, int timeout_s = 60) { return corvex_test::run_shell(command, timeout_s); }
std::string q(const std::string& s) { return shell_quote(s); }

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct mounted {
    std::unique_ptr<corvex_mount> m;
    explicit mounted(const std::string& src, std::vector<std::string> args) {
        mount_options mo;
        mo.extra_args = std::move(args);
        m = std::make_unique<corvex_mount>(src, mo);
    }
    ~mounted() { m->unmount(); }
};

// Every frame file of the clip, read whole in the given order, one reader.
std::vector<bytes> read_frames(const corvex_mount& m, const std::string& clip, const std::vector<int>& order) {
    std::vector<bytes> out(order.size());
    for (int k : order) out[size_t(k)] = corvex::test::read_file(m.path(clip + ".KRX/" + frame_name(clip, k)));
    return out;
}

// Frames read in order, on a mount that produces ahead, against the same
// frames read on a fresh mount in an order that produces nothing ahead: every
// layout, with the corrections on.
TEST(PlaybackMount, FramesReadInOrderMatchFramesProducedOnDemand) {
    SKIP_WITHOUT_FUSE();
    corvex::test::temp_dir tmp;
    const std::string src = tmp / "src";
    mkdir(src.c_str(), 0755);
    const int frames = 14;
    const std::pair<payload_layout, const char*> layouts[] = {
        {payload_layout::packed, "PACK"}, {payload_layout::lzma, "LZMA"}, {payload_layout::lj92, "LJPG"}};
    for (auto [layout, name] : layouts) {
        simple_clip_options o;
        o.frames = frames;
        o.width = W;
        o.height = H;
        o.audio = false;
        o.layout = layout;
        make_simple_clip(src, std::string(name) + ".KRX", o);
    }
    std::vector<int> forward(frames), backward(frames);
    for (int i = 0; i < frames; i++) forward[size_t(i)] = i, backward[size_t(i)] = frames - 1 - i;
    const std::vector<std::vector<std::string>> option_sets = {
        {"--bad-pix", "--cs5x5", "--fix-pattern-noise"},
        {"--really-bad-pix", "--cs3x3", "--deflicker=3000"},
    };
    for (const auto& options : option_sets) {
        for (auto [layout, name] : layouts) {
            SCOPED_TRACE(std::string(name) + " " + options[0]);
            std::vector<bytes> ahead, on_demand;
            {
                mounted a(src, options);
                ASSERT_TRUE(a.m->start()) << a.m->error();
                ahead = read_frames(*a.m, name, forward);
                EXPECT_EQ(a.m->stderr_text(), "");
            }
            {
                mounted b(src, options);
                ASSERT_TRUE(b.m->start()) << b.m->error();
                on_demand = read_frames(*b.m, name, backward);
            }
            for (int k = 0; k < frames; k++) {
                ASSERT_EQ(ahead[size_t(k)].size(), HEADER + W * H * 2) << k;
                EXPECT_TRUE(ahead[size_t(k)] == on_demand[size_t(k)]) << "frame " << k;
            }
        }
    }
}

// Many readers at once, each taking its own clip in order: more frames made
// ahead than the cache keeps for all of them, and every byte right.
TEST(PlaybackMount, ManyReadersInOrderEachGetTheirClipsBytes) {
    SKIP_WITHOUT_FUSE();
    corvex::test::temp_dir tmp;
    const std::string src = tmp / "src";
    mkdir(src.c_str(), 0755);
    const int readers = 6, frames = 24;
    std::vector<simple_clip> clips;
    for (int r = 0; r < readers; r++) {
        simple_clip_options o;
        o.frames = frames;
        o.width = W;
        o.height = H;
        o.audio = false;
        o.seed = uint32_t(10 + r);
        o.layout = r % 2 ? payload_layout::lzma : payload_layout::packed;
        clips.push_back(make_simple_clip(src, "R" + std::to_string(r) + ".KRX", o));
    }
    mounted a(src, {});
    ASSERT_TRUE(a.m->start()) << a.m->error();
    std::vector<int> wrong(readers, 0);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++) {
        threads.emplace_back([&, r] {
            const std::string name = "R" + std::to_string(r);
            for (int k = 0; k < frames; k++) {
                bytes got = corvex::test::read_file(a.m->path(name + ".KRX/" + frame_name(name, k)));
                if (got != corvex::test::expected_dng(clips[size_t(r)].path, k, "/" + name + ".KRX",
                                                      clips[size_t(r)].frames[size_t(k)]))
                    wrong[size_t(r)]++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(readers, 0));
    EXPECT_EQ(a.m->stderr_text(), "");
}

// A clip whose every LZMA payload fails to decode: each decode says so on
// the program's error stream, which shows when a frame was produced.
struct undecodable_clip {
    corvex::test::temp_dir tmp;
    std::string src = tmp / "src";
    simple_clip clip;
    static constexpr int FRAMES = 6;
    undecodable_clip() {
        mkdir(src.c_str(), 0755);
        simple_clip_options o;
        o.frames = FRAMES;
        o.width = W;
        o.height = H;
        o.audio = false;
        o.layout = payload_layout::lzma;
        clip = make_simple_clip(src, "A001.KRX", o);
        bytes main = corvex::test::read_file(clip.path);
        for (uint64_t off : clip.file_block_offsets[0])
            if (std::memcmp(main.data() + off, "VIDF", 4) == 0) corvex::test::poke_le32(main, off + 32, 0xFFFFFFFF);
        corvex::test::write_file(clip.path, main);
    }
    // What the frame file holds: the header area, then zeros for the samples.
    bytes expected(int frame) const {
        return corvex::test::expected_dng(clip.path, frame, "/A001.KRX", std::vector<uint16_t>(W * H, 0));
    }
};

TEST(PlaybackMount, HeaderReadsAreAnsweredWithoutDecoding) {
    SKIP_WITHOUT_FUSE();
    undecodable_clip c;
    mounted a(c.src, {"--bad-pix", "--cs5x5", "--fix-pattern-noise", "--stripes"});
    ASSERT_TRUE(a.m->start()) << a.m->error();
    const std::string frame = a.m->path("A001.KRX/" + frame_name("A001", 2));
    const std::string head = c.tmp / "head.bin";
    // Reads inside the header area, at its start and at its end.
    process_result r = sh("dd status=none iflag=direct bs=64K count=1 if=" + q(frame) + " of=" + q(head) +
                          " && dd status=none iflag=direct bs=4K skip=15 count=1 if=" + q(frame) + " >> " + q(head));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const bytes want = c.expected(2);
    bytes got = corvex::test::read_file(head);
    ASSERT_EQ(got.size(), HEADER + 4096);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + HEADER, got.begin()));
    EXPECT_TRUE(std::equal(want.begin() + HEADER - 4096, want.begin() + HEADER, got.begin() + HEADER));
    EXPECT_EQ(count_of(a.m->stderr_text(), "LZMA Failed!"), 0u) << a.m->stderr_text();

    // A browser's look at the start of every file, through the page cache.
    process_result b = sh("for f in " + q(a.m->path("A001.KRX")) + "/*.dng; do head -c 8192 \"$f\" | wc -c; done");
    std::string sizes;
    for (int i = 0; i < undecodable_clip::FRAMES; i++) sizes += "8192\n";
    EXPECT_EQ(b.out, sizes) << b.err;
    EXPECT_EQ(count_of(a.m->stderr_text(), "LZMA Failed!"), 0u) << a.m->stderr_text();

    // The samples produce the frame, whose header is the one served before.
    bytes whole = corvex::test::read_file(frame);
    ASSERT_EQ(whole.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + HEADER, whole.begin()));
    EXPECT_EQ(count_of(a.m->stderr_text(), "LZMA Failed!"), 1u) << a.m->stderr_text();
}

// Deflicker writes its exposure into the header from the samples: a header
// read then produces the whole frame, and serves its header.
TEST(PlaybackMount, HeaderReadsProduceTheFrameWhenTheHeaderNeedsTheSamples) {
    SKIP_WITHOUT_FUSE();
    undecodable_clip c;
    mounted a(c.src, {"--deflicker=3000"});
    ASSERT_TRUE(a.m->start()) << a.m->error();
    const std::string frame = a.m->path("A001.KRX/" + frame_name("A001", 1));
    const std::string head = c.tmp / "head.bin";
    process_result r = sh("dd status=none iflag=direct bs=64K count=1 if=" + q(frame) + " of=" + q(head));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(a.m->stderr_text(), "LZMA Failed!"), 1u) << a.m->stderr_text();
    bytes whole = corvex::test::read_file(frame);
    bytes got = corvex::test::read_file(head);
    ASSERT_EQ(got.size(), HEADER);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
    EXPECT_EQ(count_of(a.m->stderr_text(), "LZMA Failed!"), 1u) << a.m->stderr_text();
}

}  // namespace
