/*
 * Checks how a virtual DNG frame or GIF preview is made from its file name, by running the
 * producers directly on zeroed cache entries. The first group writes small clips into a temporary
 * directory, runs the real producers and compares the bytes with the clip's known samples and with
 * the header and GIF writers. The second group passes a table of recording steps to the producers;
 * each step appends a line to a shared log, and the tests compare that log with the expected
 * order. Both groups work through global settings and the second also through file-level
 * variables, so the fixtures must set these up before a production and put the settings back
 * afterwards.
 */
#include "fs/producers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "container/frame_headers.h"
#include "container/frame_payload.h"
#include "common/frame_memory.h"
#include "fs/image_cache.h"
#include "fs/producer_steps.h"
#include "common/settings.h"
#include "processing/focus_pixels.h"
#include "support/clip_writer.h"
#include "support/saved_settings.h"
#include "writers/dng_header.h"
#include "writers/preview_gif.h"

using namespace corvex::test;

namespace {

// Points the mapping at a temporary source directory for one test.
class ProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The setting keeps a bare pointer into root_, so the string is filled first and must not
        // change while the test runs. The old settings are saved before the directory is
        // overwritten, or the temporary path would be what gets restored.
        root_ = dir_.path();
        saved_.emplace();
        corvex_settings.krx_dir.store(root_.data());
        focus_pixels_set_map_dir(dir_.path().c_str());
    }
    void TearDown() override {
        // Settings go back while root_ is still alive, so the global never points at a freed
        // string. The map directory and loaded maps are dropped too, so that a map written by one
        // test cannot alter frames of the next.
        saved_.reset();
        focus_pixels_set_map_dir(nullptr);
        free_focus_pixel_maps();
    }

    // Runs a producer on a stand-alone entry, as the cache would with the entry's lock held.
    struct produced {
        // Copies of what the producer left in the entry, valid after the entry's own memory has
        // been given back.
        bytes header, data;
        bool ok = false;
    };
    produced run(void (*producer)(image_buffer*), const std::string& name) {
        image_buffer e{};
        // The entry holds a plain pointer to its name, so this writable copy has to outlive the
        // producer call.
        std::string n = name;
        e.name = n.data();
        producer(&e);
        produced p;
        // Success is judged by the data pointer alone, because a preview is produced without any
        // header.
        p.ok = e.data != nullptr;
        if (e.header) p.header.assign(e.header, e.header + e.header_size);
        if (e.data) p.data.assign(e.data, e.data + e.data_size);
        frame_memory_give(e.header);
        frame_memory_give(e.data);
        return p;
    }

    // Builds the header from the clip on disk with the real builder and a frame rate of 0, meaning
    // no override. A comparison with it shows that the producer passed the right frame and reel
    // name, not that the header's fields are right in themselves. The reel is the clip's virtual
    // path with its leading slash, such as /PK.KRX.
    bytes expected_header(const std::string& krx, int frame, const char* reel) {
        frame_headers h{};
        EXPECT_EQ(krx_get_frame_headers(krx.c_str(), frame, &h), 1);
        bytes out(dng_header_size());
        build_dng_header(&h, out.data(), out.size(), 0, reel);
        return out;
    }

    // Two bytes per sample in the machine's own byte order, which is how the producer leaves them
    // in memory.
    static bytes as_bytes(const std::vector<uint16_t>& s) {
        bytes b(s.size() * 2);
        std::memcpy(b.data(), s.data(), b.size());
        return b;
    }

    temp_dir dir_;
    std::string root_;
    std::optional<saved_settings> saved_;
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
        // The first and the last of the four frames, so both ends of the valid range are read.
        for (int f : {0, 3}) {
            char name[64];
            snprintf(name, sizeof name, "/%s.KRX/%s_%06d.dng", c.name, c.name, f);
            produced p = run(process_frame, name);
            ASSERT_TRUE(p.ok) << name;
            EXPECT_EQ(p.header, expected_header(clip.path, f, (std::string("/") + c.name + ".KRX").c_str())) << name;
            // Samples come out as 16-bit words whatever depth the clip stores: 32 x 16 samples
            // give 1,024 bytes for the 12-bit clip as for the 14-bit ones.
            EXPECT_EQ(p.data, as_bytes(clip.frames[f])) << name;
        }
    }
}

// Also when the frame's memory last held another frame: frames of a megabyte
// and more reuse the blocks of earlier ones.
TEST_F(ProducerTest, CorruptPayloadGivesFrameOfZeros) {
    simple_clip_options o;
    o.frames = 2;
    // 1024 x 512 samples of 2 bytes are 1,048,576 bytes, exactly the megabyte from which blocks
    // are reused. A smaller frame would not exercise the reuse.
    o.width = 1024;
    o.height = 512;
    o.layout = payload_layout::lzma;
    simple_clip clip = make_simple_clip(root_, "C.KRX", o);
    // Damage the second frame's LZMA stream in place.
    bytes file = read_file(clip.path);
    frame_headers h{};
    ASSERT_EQ(krx_get_frame_headers(clip.path.c_str(), 1, &h), 1);
    // The frame's block position, 32 bytes, then the gap the block itself declares; the gap has to
    // be read from the file since it belongs to the frame.
    size_t payload = h.position + 32 + h.vidf.payload_gap;
    // An LZMA stream's first properties byte must be below 225 (9 x 5 x 5), so 255 makes the
    // decoder reject it at once. The four payload bytes before the properties stay as they were.
    std::memset(file.data() + payload + 4, 0xFF, 5);  // impossible LZMA properties
    write_file(clip.path, file);
    // The good frame goes first so that its samples are in the memory given back. Without it, the
    // zeros below could come from fresh memory rather than from the producer clearing the frame.
    produced first = run(process_frame, "/C.KRX/C_000000.dng");
    ASSERT_EQ(first.data, as_bytes(clip.frames[0]));
    produced p = run(process_frame, "/C.KRX/C_000001.dng");
    // Damage to the samples does not make the file fail: the entry is still produced, with a full
    // header and black data.
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.data, bytes(size_t(o.width) * o.height * 2, 0));
    EXPECT_EQ(p.header.size(), 65536u);
}

TEST_F(ProducerTest, NamesThatDoNotMapStayUnproduced) {
    make_simple_clip(root_, "A.KRX", 3, 16, 8, 14);
    // Each name misses in its own way: a frame number past 0 to 2, a prefixed name, a foreign
    // extension, a clip that does not exist, a bare extension, and a GIF name given to the frame
    // producer.
    for (const char* name : {"/A.KRX/A_000003.dng",  // beyond the last frame
                             "/A.KRX/._A_000000.dng", "/A.KRX/A_000000.tif", "/B.KRX/B_000000.dng", ".dng",
                             "/A.KRX/A_000000.gif"}) {
        EXPECT_FALSE(run(process_frame, name).ok) << name;
    }
    // The preview producer must turn down a valid frame name as well, and a prefixed preview name.
    EXPECT_FALSE(run(produce_gif_preview, "/A.KRX/A_000000.dng").ok);
    EXPECT_FALSE(run(produce_gif_preview, "/A.KRX/._PREVIEW.gif").ok);
}

TEST_F(ProducerTest, PreviewOfShortClipEqualsTheWriterOutput) {
    simple_clip clip = make_simple_clip(root_, "G.KRX", 3, 32, 16, 14);
    produced p = run(produce_gif_preview, "/G.KRX/_PREVIEW.gif");
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.header.empty());
    frame_headers h{};
    // The size depends only on the raw image information, so the other headers can stay zero.
    h.rawi = clip.rawi;
    bytes want(preview_gif_size(&h));
    // The writer has to fill the buffer to the last byte; otherwise the comparison below would
    // include bytes it never wrote.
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
    // The map is looked up by camera model in hexadecimal and raw dimensions, so the name is
    // derived from the clip. With any other name no map would be found and no pixel repaired.
    snprintf(map_name, sizeof map_name, "%x_%ix%i.fpm", clip.idnt.camera_model, clip.rawi.raw_info.raw_width,
             clip.rawi.raw_info.raw_height);
    // One focus pixel in the middle of the frame (no pan offset in this clip).
    std::string text = "16 16\n";
    write_file(dir_.file(map_name), bytes(text.begin(), text.end()));
    produced p = run(process_frame, "/F.KRX/F_000000.dng");
    ASSERT_TRUE(p.ok);
    bytes decoded = as_bytes(clip.frames[0]);
    // Byte offset of column 16, row 16 in a frame 32 samples wide: (16 x 32 + 16) x 2 = 1,056.
    size_t at = (16 * 32 + 16) * 2;
    size_t differing = 0;
    // Steps by whole samples, so a repaired value that changes both of its bytes counts once. The
    // check inside the loop pins the place, and the count after it proves that the repair happened
    // at all.
    for (size_t i = 0; i < decoded.size(); i += 2)
        if (p.data[i] != decoded[i] || p.data[i + 1] != decoded[i + 1]) {
            differing++;
            EXPECT_EQ(i, at);
        }
    EXPECT_EQ(differing, 1u);
}

// ---- the order of the steps ------------------------------------------------------------------------------------

namespace {

// Recording steps: each appends what it was given to the log.
std::vector<std::string> step_log;
// Returned by both dual ISO steps. A nonzero value also makes them scale the levels, as a
// successful conversion would.
int dual_iso_result = 0;
int failing_header_call = 0;  // 1 or 2: that build_dng_header call fails
int header_calls = 0;
bool stripes_new_fails = false;
bool preview_writer_fails = false;
// Called from inside a dual ISO step, to change something in the middle of a production. As a
// plain function pointer it takes only lambdas without captures.
void (*during_dual_iso)() = nullptr;
// Clips for which a stripes record was made; this is what lets the find step answer differently on
// a later frame.
std::vector<std::string> measured_clips;
// Only an identity to compare against. It points at no object, so no recording step may
// dereference it.
stripes_record* const fake_stripes = reinterpret_cast<stripes_record*>(0x5717);

// The attribute makes the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this position on a definition.
void log_step(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_step(const char* fmt, ...) {
    char line[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    step_log.emplace_back(line);
}

// Decodes for real, so that the entry gets true samples while the log shows the size asked for.
uint64_t rec_decode(const frame_headers* h, FILE* f, void* dest, uint64_t size) {
    log_step("decode %llu", (unsigned long long)size);
    return get_image_data(h, f, dest, size);
}
void rec_deflicker(frame_headers* h, int target, const uint16_t*, uint64_t size) {
    log_step("deflicker %d %llu", target, (unsigned long long)size);
    h->rawi.raw_info.exposure_bias_num = 7;  // what the header must then carry
}
uint64_t rec_header(frame_headers* h, uint8_t* out, uint64_t size, double fps, const char* reel) {
    log_step("header fps %g black %d bias %d reel %s", fps, h->rawi.raw_info.black_level,
             h->rawi.raw_info.exposure_bias_num, reel ? reel : "(null)");
    // The count is raised before the comparison, so calls are numbered from 1 and a
    // failing_header_call of 0 never matches.
    if (++header_calls == failing_header_call) return 0;
    std::memset(out, 0xAB, size);
    return size;
}
void rec_badpix(frame_headers*, uint16_t*, int aggressive) { log_step("badpix %d", aggressive); }
void rec_pattern_noise(uint16_t*, int w, int h, int white) { log_step("pattern noise %dx%d white %d", w, h, white); }
// The hook runs first, then the result is applied. Multiplying the levels by 4 makes the second
// header distinguishable in the log: its black level shows whether the header was rebuilt after
// this step from the same frame_headers.
int rec_dual_step(frame_headers* h) {
    if (during_dual_iso) during_dual_iso();
    if (dual_iso_result) {
        h->rawi.raw_info.black_level *= 4;
        h->rawi.raw_info.white_level *= 4;
    }
    return dual_iso_result;
}
int rec_dual_preview(frame_headers* h, uint16_t*, uint64_t size) {
    log_step("dual iso preview %llu", (unsigned long long)size);
    return rec_dual_step(h);
}
int rec_dual_full(frame_headers* h, uint16_t*, int method, int fullres, int alias_map, int chroma) {
    log_step("dual iso full method %d fullres %d alias map %d chroma %d", method, fullres, alias_map, chroma);
    return rec_dual_step(h);
}
void rec_focus(const frame_headers*, uint16_t*, int mode) { log_step("focus pixels %d", mode); }
void rec_chroma(frame_headers*, uint16_t*, int method) { log_step("chroma %d", method); }
stripes_record* rec_stripes_find(const char* krx) {
    bool known = std::find(measured_clips.begin(), measured_clips.end(), krx) != measured_clips.end();
    log_step("stripes find %s", known ? "known" : "none");
    return known ? fake_stripes : nullptr;
}
stripes_record* rec_stripes_new(const char* krx) {
    log_step("stripes new");
    if (stripes_new_fails) {
        // The producer's message prints the text for errno, so the failing step has to set it. The
        // clip is not noted as measured, and a later find would again answer none.
        errno = ENOMEM;
        return nullptr;
    }
    measured_clips.emplace_back(krx);
    return fake_stripes;
}
// The log line changes if the producer hands over any record but the one it got from find or new,
// so a mix-up fails the comparison of steps.
void rec_stripes_detect(const frame_headers*, stripes_record* s, const uint16_t*) {
    log_step("stripes detect%s", s == fake_stripes ? "" : " (foreign record)");
}
void rec_stripes_apply(const frame_headers*, stripes_record* s, uint16_t*, uint64_t n) {
    log_step("stripes apply %llu%s", (unsigned long long)n, s == fake_stripes ? "" : " (foreign record)");
}
uint64_t rec_gif(krx_clip& clip, uint8_t* out, uint64_t size) {
    log_step("gif %llu", (unsigned long long)size);
    return preview_writer_fails ? 0 : write_preview_gif(clip, out, size);
}

const producer_steps recording_steps = {
    .get_image_data = rec_decode,
    .compute_deflicker_exposure = rec_deflicker,
    .build_dng_header = rec_header,
    .fix_bad_pixels = rec_badpix,
    .remove_pattern_noise = rec_pattern_noise,
    .dual_iso_preview = rec_dual_preview,
    .dual_iso_full = rec_dual_full,
    .fix_focus_pixels = rec_focus,
    .apply_chroma_smoothing = rec_chroma,
    .stripes_find = rec_stripes_find,
    .stripes_new = rec_stripes_new,
    .stripes_detect = rec_stripes_detect,
    .stripes_apply = rec_stripes_apply,
    .write_preview_gif = rec_gif,
};

// All zeros means that no optional correction is on. The two fields starting with no_ switch
// something off, so their zero leaves it on.
struct correction_settings {
    int deflicker = 0, badpix = 0, pattern_noise = 0, dual_iso = 0, method = 0, no_fullres = 0, no_alias_map = 0,
        chroma = 0, stripes = 0;
    double fps = 0;
};

// Applies the settings for one production and puts every field back afterwards.
class settings_scope {
public:
    // The member saved_ is constructed before this body runs, and so captures the settings as they
    // were. Its destruction puts them back, including changes made by a hook during the
    // production. The clip directory is not touched here.
    explicit settings_scope(const correction_settings& c) {
        corvex_settings.deflicker.store(c.deflicker);
        corvex_settings.badpix.store(c.badpix);
        corvex_settings.fix_pattern_noise.store(c.pattern_noise);
        corvex_settings.dual_iso.store(c.dual_iso);
        corvex_settings.hdr_interpolation_method.store(c.method);
        corvex_settings.hdr_no_fullres.store(c.no_fullres);
        corvex_settings.hdr_no_alias_map.store(c.no_alias_map);
        corvex_settings.chroma_smooth.store(c.chroma);
        corvex_settings.stripes.store(c.stripes);
        corvex_settings.fps.store(c.fps);
    }

private:
    saved_settings saved_;
};

uint64_t preview_gif_size_of(const simple_clip& clip) {
    frame_headers h{};
    h.rawi = clip.rawi;
    return preview_gif_size(&h);
}

class ProducerStepsTest : public ProducerTest {
protected:
    void SetUp() override {
        // The base fixture comes first, since the clip is written below root_. The variables after
        // it are global and would otherwise carry one test's failures and log into the next.
        ProducerTest::SetUp();
        simple_clip_options o;
        o.frames = 3;
        o.width = 32;
        o.height = 16;
        clip_ = make_simple_clip(root_, "S.KRX", o);
        step_log.clear();
        measured_clips.clear();
        dual_iso_result = 0;
        failing_header_call = 0;
        header_calls = 0;
        stripes_new_fails = false;
        preview_writer_fails = false;
        during_dual_iso = nullptr;
    }

    // Produces one frame with the recording steps; true when the entry was produced.
    bool produce(const correction_settings& c, const char* name = "/S.KRX/S_000001.dng") {
        settings_scope scope(c);
        // Restarted for each production, so that failing_header_call counts within a single frame.
        header_calls = 0;
        image_buffer e{};
        std::string n = name;
        e.name = n.data();
        process_frame_using(&e, recording_steps);
        bool ok = e.data != nullptr;
        if (ok) {
            EXPECT_EQ(e.header_size, 65536u);
            EXPECT_EQ(e.data_size, 32u * 16 * 2);
        } else {
            EXPECT_EQ(e.header, nullptr);  // nothing half-made is left in the entry
        }
        frame_memory_give(e.header);
        frame_memory_give(e.data);
        return ok;
    }

    // Has to match the format in rec_header character for character, since the logs are compared
    // as text. The %g prints an unset rate as 0 and 23.976 as it stands.
    std::string header_line(int black, int bias = 0, double fps = 0) const {
        char line[128];
        snprintf(line, sizeof line, "header fps %g black %d bias %d reel /S.KRX", fps, black, bias);
        return line;
    }

    simple_clip clip_;
};

}  // namespace

TEST_F(ProducerStepsTest, CorrectionsRunInTheirOrderEachBehindItsSetting) {
    const int black = clip_.rawi.raw_info.black_level;
    // Sizes in the log differ in unit: the decoder is given bytes, 32 x 16 x 2 = 1024, while the
    // stripes step is given the number of samples, 512.
    const std::string decode = "decode 1024";
    const std::string header = header_line(black);
    const std::string header_x4 = header_line(black * 4);
    const std::string focus = "focus pixels 0";
    struct Case {
        const char* what;
        correction_settings settings;
        int dual_result;
        std::vector<std::string> steps;
    };
    // Starts from settings with everything off and changes only what the case names, which keeps
    // each row down to its difference.
    auto with = [](auto change) {
        correction_settings c;
        change(c);
        return c;
    };
    // Focus pixels are repaired only when dual ISO gave no result, and a result brings a second
    // header with the new levels. Chroma smoothing is left out whenever the full method is chosen,
    // even if that method refused the frame, because smoothing is one of its own arguments.
    const Case cases[] = {
        {"nothing on", {}, 0, {decode, header, focus}},
        {"deflicker, its bias in the header", with([](auto& c) { c.deflicker = 2500; }), 0,
         {decode, "deflicker 2500 1024", header_line(black, 7), focus}},
        {"fps override", with([](auto& c) { c.fps = 23.976; }), 0, {decode, header_line(black, 0, 23.976), focus}},
        {"bad pixels", with([](auto& c) { c.badpix = 1; }), 0, {decode, header, "badpix 0", focus}},
        {"really bad pixels", with([](auto& c) { c.badpix = 2; }), 0, {decode, header, "badpix 1", focus}},
        {"bad pixels, other value", with([](auto& c) { c.badpix = 3; }), 0, {decode, header, "badpix 0", focus}},
        {"pattern noise", with([](auto& c) { c.pattern_noise = 1; }), 0,
         {decode, header, "pattern noise 32x16 white " + std::to_string(clip_.rawi.raw_info.white_level), focus}},
        {"dual iso preview without result", with([](auto& c) { c.dual_iso = 1; }), 0,
         {decode, header, "dual iso preview 1024", focus}},
        {"dual iso preview with result", with([](auto& c) { c.dual_iso = 1; }), 1,
         {decode, header, "dual iso preview 1024", header_x4}},
        {"dual iso preview, then chroma", with([](auto& c) { c.dual_iso = 1; c.chroma = 3; }), 1,
         {decode, header, "dual iso preview 1024", header_x4, "chroma 3"}},
        {"full dual iso smooths itself", with([](auto& c) { c.dual_iso = 2; c.chroma = 3; }), 1,
         {decode, header, "dual iso full method 0 fullres 1 alias map 1 chroma 3", header_x4}},
        {"full dual iso refused: focus pixels, still no chroma",
         with([](auto& c) { c.dual_iso = 2; c.chroma = 3; }), 0,
         {decode, header, "dual iso full method 0 fullres 1 alias map 1 chroma 3", focus}},
        {"full dual iso flags are inverted",
         with([](auto& c) { c.dual_iso = 2; c.method = 1; c.no_fullres = 1; c.chroma = 5; }), 1,
         {decode, header, "dual iso full method 1 fullres 0 alias map 1 chroma 5", header_x4}},
        {"full dual iso without alias map", with([](auto& c) { c.dual_iso = 2; c.no_alias_map = 1; }), 0,
         {decode, header, "dual iso full method 0 fullres 1 alias map 0 chroma 0", focus}},
        {"other dual iso value runs no step", with([](auto& c) { c.dual_iso = 3; c.chroma = 2; }), 1,
         {decode, header, focus, "chroma 2"}},
        {"chroma alone", with([](auto& c) { c.chroma = 5; }), 0, {decode, header, focus, "chroma 5"}},
        {"stripes measured on the first frame", with([](auto& c) { c.stripes = 1; }), 0,
         {decode, header, focus, "stripes find none", "stripes new", "stripes detect", "stripes apply 512"}},
        {"everything",
         with([](auto& c) {
             // Both headers carry bias 7, so the deflicker result survives the rebuild after dual
             // ISO. The white level given to the pattern noise step is still the unscaled one, as
             // that step runs before the levels change.
             c.deflicker = 3000; c.badpix = 2; c.pattern_noise = 1; c.dual_iso = 1; c.chroma = 2; c.stripes = 1;
         }),
         1,
         {decode, "deflicker 3000 1024", header_line(black, 7), "badpix 1",
          "pattern noise 32x16 white " + std::to_string(clip_.rawi.raw_info.white_level), "dual iso preview 1024",
          header_line(black * 4, 7), "chroma 2", "stripes find none", "stripes new", "stripes detect",
          "stripes apply 512"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        step_log.clear();
        // Every case starts with an unmeasured clip; otherwise a second case with stripes would
        // log a known record.
        measured_clips.clear();
        dual_iso_result = c.dual_result;
        EXPECT_TRUE(produce(c.settings));
        EXPECT_EQ(step_log, c.steps);
    }
}

TEST_F(ProducerStepsTest, StripeGainsAreMeasuredOnceAndAppliedToEveryLaterFrame) {
    correction_settings c;
    c.stripes = 1;
    // Starts with the last frame on purpose: the gains come from whichever frame is produced
    // first, not from frame 0.
    ASSERT_TRUE(produce(c, "/S.KRX/S_000002.dng"));
    step_log.clear();
    for (const char* name : {"/S.KRX/S_000000.dng", "/S.KRX/S_000001.dng"}) ASSERT_TRUE(produce(c, name));
    const std::string decode = "decode 1024", header = header_line(clip_.rawi.raw_info.black_level);
    const std::vector<std::string> known = {decode, header, "focus pixels 0", "stripes find known", "stripes apply 512"};
    std::vector<std::string> twice = known;
    // Copies from a second vector, because inserting a vector's own range into itself is
    // undefined.
    twice.insert(twice.end(), known.begin(), known.end());
    EXPECT_EQ(step_log, twice);
}

TEST_F(ProducerStepsTest, StripesRecordThatCannotBeMadeSkipsOnlyTheStripes) {
    correction_settings c;
    c.stripes = 1;
    stripes_new_fails = true;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(produce(c));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("process_frame: malloc error: ") + strerror(ENOMEM) + "\n");
    // Neither detect nor apply follows the failed step, and the frame is still delivered with its
    // other corrections.
    EXPECT_EQ(step_log.back(), "stripes new");
}

TEST_F(ProducerStepsTest, SettingsAreReadAgainAfterTheDualIsoStep) {
    // The web interface changes settings while the frame is produced.
    correction_settings c;
    c.dual_iso = 2;
    c.chroma = 3;
    c.fps = 25;
    dual_iso_result = 1;
    // With the setting at 2 chroma would be skipped, so "chroma 3" in the log proves that dual_iso
    // was read again after the step. The second header shows the same for the rate, going from 25
    // to 50. Focus pixels stay out because the step's result, not the setting, decides that.
    during_dual_iso = [] {
        corvex_settings.fps.store(50);
        corvex_settings.dual_iso.store(0);
    };
    ASSERT_TRUE(produce(c));
    const int black = clip_.rawi.raw_info.black_level;
    EXPECT_EQ(step_log, (std::vector<std::string>{"decode 1024", header_line(black, 0, 25),
                                                  "dual iso full method 0 fullres 1 alias map 1 chroma 3",
                                                  header_line(black * 4, 0, 50), "chroma 3"}));
}

TEST_F(ProducerStepsTest, FailedHeaderLeavesTheEntryUnproduced) {
    // Call 1 is the header built before the corrections, call 2 the one rebuilt after dual ISO. By
    // the second, data has already been decoded, and it must not remain in the entry either.
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        correction_settings c;
        c.dual_iso = 1;
        dual_iso_result = 1;  // the header is built twice
        failing_header_call = failing;
        EXPECT_FALSE(produce(c));
    }
    failing_header_call = 0;
    // dual_iso_result is still 1 here but has no effect, since these settings never run a dual ISO
    // step.
    EXPECT_TRUE(produce(correction_settings{}));
}

TEST_F(ProducerStepsTest, FailedPreviewWriterLeavesTheEntryUnproduced) {
    // Only the data is given back, as a preview entry has no header.
    auto preview = [] {
        image_buffer e{};
        std::string n = "/S.KRX/_PREVIEW.gif";
        e.name = n.data();
        produce_gif_preview_using(&e, recording_steps);
        bool ok = e.data != nullptr;
        frame_memory_give(e.data);
        return ok;
    };
    preview_writer_fails = true;
    EXPECT_FALSE(preview());
    preview_writer_fails = false;
    EXPECT_TRUE(preview());
    // The same line twice: the failing run also reached the writer with the full buffer size, so
    // it was the writer's 0 that left the entry empty.
    EXPECT_EQ(step_log, (std::vector<std::string>{"gif " + std::to_string(preview_gif_size_of(clip_)),
                                                  "gif " + std::to_string(preview_gif_size_of(clip_))}));
}

TEST_F(ProducerTest, FrameOfTwoGibibytesOrMoreIsRefusedBeforeAnyAllocation) {
    // 65535 x 32769 x 2 wraps to 65,534 in 32 bits: a buffer the decoder would overrun.
    for (uint16_t height : {uint16_t(32769), uint16_t(65535)}) {
        SCOPED_TRACE(height);
        simple_clip clip = make_simple_clip(root_, "H.KRX", 2, 16, 8, 14);
        bytes file = read_file(clip.path);
        // Only the dimensions in the first frame's raw block are overwritten, width at offset 16
        // and height at 18. The file itself stays tiny, with the payload of a 16 x 8 frame.
        uint64_t rawi = clip.file_block_offsets[0][1];
        poke_le16(file, rawi + 16, 65535);
        poke_le16(file, rawi + 18, height);
        write_file(clip.path, file);
        frame_headers h{};
        // Makes sure the patched clip still parses with the new width, so that the refusals below
        // come from the size and not from a broken file.
        ASSERT_EQ(krx_get_frame_headers(clip.path.c_str(), 0, &h), 1);
        ASSERT_EQ(h.rawi.width, 65535);
        EXPECT_FALSE(run(process_frame, "/H.KRX/H_000000.dng").ok);
        EXPECT_FALSE(run(produce_gif_preview, "/H.KRX/_PREVIEW.gif").ok);
        // Removes H.IDX beside H.KRX. The next round writes a clip under the same name and must
        // not meet an index left from this one.
        std::remove((clip.path.substr(0, clip.path.size() - 3) + "IDX").c_str());
    }
}
