#include "fs/producers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/frame_headers.h"
#include "fs/image_cache.h"
#include "fs/settings.h"
#include "processing/focus_pixels.h"
#include "support/clip_writer.h"
#include "writers/dng_header.h"
#include "writers/preview_gif.h"

using namespace corvex::test;

namespace {

// Points the mapping at a temporary source directory for one test.
class ProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        old_root_ = corvex_settings.krx_dir.load();
        corvex_settings.krx_dir.store(root_.data());
        focus_pixels_set_map_dir(dir_.path().c_str());
    }
    void TearDown() override {
        corvex_settings.krx_dir.store(old_root_);
        focus_pixels_set_map_dir(nullptr);
        free_focus_pixel_maps();
    }

    // Runs a producer on a stand-alone entry, as the cache would with the entry's lock held.
    struct produced {
        bytes header, data;
        bool ok = false;
    };
    produced run(void (*producer)(image_buffer*), const std::string& name) {
        image_buffer e{};
        std::string n = name;
        e.name = n.data();
        producer(&e);
        produced p;
        p.ok = e.data != nullptr;
        if (e.header) p.header.assign(e.header, e.header + e.header_size);
        if (e.data) p.data.assign(e.data, e.data + e.data_size);
        free(e.header);
        free(e.data);
        return p;
    }

    bytes expected_header(const std::string& krx, int frame, const char* reel) {
        frame_headers h{};
        EXPECT_EQ(krx_get_frame_headers(krx.c_str(), frame, &h), 1);
        bytes out(dng_header_size());
        build_dng_header(&h, out.data(), out.size(), 0, reel);
        return out;
    }

    static bytes as_bytes(const std::vector<uint16_t>& s) {
        bytes b(s.size() * 2);
        std::memcpy(b.data(), s.data(), b.size());
        return b;
    }

    temp_dir dir_;
    std::string root_;
    char* old_root_ = nullptr;
};

}  // namespace

TEST_F(ProducerTest, DngIsHeaderAreaThenDecodedSamplesForEveryLayout) {
    struct Case { payload_layout layout; int bpp; const char* name; };
    const Case cases[] = {{payload_layout::packed, 14, "PK"}, {payload_layout::lzma, 12, "LZ"},
                          {payload_layout::lj92, 14, "LJ"}};
    for (const Case& c : cases) {
        simple_clip_options o;
        o.frames = 4;
        o.width = 32;
        o.height = 16;
        o.bpp = c.bpp;
        o.layout = c.layout;
        o.chunk_files = 1;
        simple_clip clip = make_simple_clip(root_, std::string(c.name) + ".KRX", o);
        for (int f : {0, 3}) {
            char name[64];
            snprintf(name, sizeof name, "/%s.KRX/%s_%06d.dng", c.name, c.name, f);
            produced p = run(process_frame, name);
            ASSERT_TRUE(p.ok) << name;
            EXPECT_EQ(p.header, expected_header(clip.path, f, (std::string("/") + c.name + ".KRX").c_str())) << name;
            EXPECT_EQ(p.data, as_bytes(clip.frames[f])) << name;
        }
    }
}

TEST_F(ProducerTest, CorruptPayloadGivesFrameOfZeros) {
    simple_clip_options o;
    o.frames = 2;
    o.layout = payload_layout::lzma;
    simple_clip clip = make_simple_clip(root_, "C.KRX", o);
    // Damage the second frame's LZMA stream in place.
    bytes file = read_file(clip.path);
    frame_headers h{};
    ASSERT_EQ(krx_get_frame_headers(clip.path.c_str(), 1, &h), 1);
    size_t payload = h.position + 32 + h.vidf.payload_gap;
    std::memset(file.data() + payload + 4, 0xFF, 5);  // impossible LZMA properties
    write_file(clip.path, file);
    produced p = run(process_frame, "/C.KRX/C_000001.dng");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.data, bytes(size_t(o.width) * o.height * 2, 0));
    EXPECT_EQ(p.header.size(), 65536u);
}

TEST_F(ProducerTest, NamesThatDoNotMapStayUnproduced) {
    make_simple_clip(root_, "A.KRX", 3, 16, 8, 14);
    for (const char* name : {"/A.KRX/A_000003.dng",  // beyond the last frame
                             "/A.KRX/._A_000000.dng", "/A.KRX/A_000000.tif", "/B.KRX/B_000000.dng", ".dng",
                             "/A.KRX/A_000000.gif"}) {
        EXPECT_FALSE(run(process_frame, name).ok) << name;
    }
    EXPECT_FALSE(run(produce_gif_preview, "/A.KRX/A_000000.dng").ok);
    EXPECT_FALSE(run(produce_gif_preview, "/A.KRX/._PREVIEW.gif").ok);
}

TEST_F(ProducerTest, PreviewOfShortClipEqualsTheWriterOutput) {
    simple_clip clip = make_simple_clip(root_, "G.KRX", 3, 32, 16, 14);
    produced p = run(produce_gif_preview, "/G.KRX/_PREVIEW.gif");
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.header.empty());
    frame_headers h{};
    h.rawi = clip.rawi;
    bytes want(preview_gif_size(&h));
    ASSERT_EQ(write_preview_gif(clip.path.c_str(), want.data(), want.size()), want.size());
    EXPECT_EQ(p.data, want);
    EXPECT_FALSE(run(produce_gif_preview, "/none.KRX/_PREVIEW.gif").ok);
}

TEST_F(ProducerTest, FocusPixelsOfTheCameraMapAreRepairedOnEveryFrame) {
    simple_clip_options o;
    o.frames = 1;
    o.width = 32;
    o.height = 32;
    simple_clip clip = make_simple_clip(root_, "F.KRX", o);
    char map_name[64];
    snprintf(map_name, sizeof map_name, "%x_%ix%i.fpm", clip.idnt.camera_model, clip.rawi.raw_info.raw_width,
             clip.rawi.raw_info.raw_height);
    // One focus pixel in the middle of the frame (no pan offset in this clip).
    std::string text = "16 16\n";
    write_file(dir_.file(map_name), bytes(text.begin(), text.end()));
    produced p = run(process_frame, "/F.KRX/F_000000.dng");
    ASSERT_TRUE(p.ok);
    bytes decoded = as_bytes(clip.frames[0]);
    size_t at = (16 * 32 + 16) * 2;
    size_t differing = 0;
    for (size_t i = 0; i < decoded.size(); i += 2)
        if (p.data[i] != decoded[i] || p.data[i + 1] != decoded[i + 1]) {
            differing++;
            EXPECT_EQ(i, at);
        }
    EXPECT_EQ(differing, 1u);
}
