#include "fs/producers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "container/clip_index.h"
#include "container/frame_headers.h"
#include "container/frame_payload.h"
#include "common/frame_memory.h"
#include "common/malloc_ptr.h"
#include "fs/frame_size.h"
#include "fs/guards.h"
#include "fs/image_cache.h"
#include "fs/path_mapping.h"
#include "fs/producer_steps.h"
#include "common/settings.h"
#include "processing/corrections.h"
#include "processing/focus_pixels.h"
#include "writers/dng_header.h"
#include "writers/preview_gif.h"

namespace {

// The entry's container path when its name is of the producer's kind; null
// otherwise ("._" names included: get_krx_path maps none of them).
malloc_ptr<char> producer_krx_path(const char* name, const char* extension) {
    if (!name || !ends_with_nocase(name, extension)) return nullptr;
    char* krx = nullptr;
    if (!get_krx_path(name, &krx)) return nullptr;
    return malloc_ptr<char>(krx);
}

// The virtual path of the frame's directory: the name cut at its last separator.
malloc_ptr<char> reel_name_of(const char* name) {
    const char* slash = strrchr(name, '/');
    const char* back = strrchr(name, '\\');
    const char* cut = back > slash ? back : slash;
    size_t n = cut ? size_t(cut - name) : 0;
    char* reel = static_cast<char*>(malloc(n + 1));
    if (!reel) return nullptr;
    memcpy(reel, name, n);
    reel[n] = '\0';
    return malloc_ptr<char>(reel);
}

}  // namespace

const producer_steps default_producer_steps = {
    .get_image_data = get_frame_samples,
    .compute_deflicker_exposure = compute_deflicker_exposure,
    .build_dng_header = build_dng_header,
    .fix_bad_pixels = fix_bad_pixels,
    .remove_pattern_noise = remove_pattern_noise,
    .dual_iso_preview = dual_iso_preview,
    .dual_iso_full = dual_iso_full,
    .fix_focus_pixels = fix_focus_pixels,
    .apply_chroma_smoothing = apply_chroma_smoothing,
    .stripes_find = stripes_find,
    .stripes_new = stripes_new,
    .stripes_detect = stripes_detect,
    .stripes_apply = stripes_apply,
    .write_preview_gif = static_cast<uint64_t (*)(krx_clip&, uint8_t*, uint64_t)>(write_preview_gif),
};

void process_frame(image_buffer* entry) { process_frame_using(entry, default_producer_steps); }

void produce_gif_preview(image_buffer* entry) { produce_gif_preview_using(entry, default_producer_steps); }

namespace {

// The first steps of every frame production: the clip opened once, the
// frame's record found in it, and the sizes of its file image.
struct opened_frame {
    malloc_ptr<char> krx;
    krx_clip clip;
    frame_headers record{};
    uint64_t data_size = 0;
};

bool open_frame(const char* name, opened_frame* f) {
    f->krx = producer_krx_path(name, ".dng");
    if (!f->krx) return false;
    int frame = get_frame_number(name);
    f->clip = krx_open_clip(f->krx.get());
    if (!krx_get_frame_headers(f->clip, frame, &f->record) || f->record.file_number >= f->clip.chunks.count())
        return false;
    return frame_sample_size(f->record.rawi.width, f->record.rawi.height, &f->data_size);
}

}  // namespace

bool frame_header_needs_samples() {
    const int dual_iso = corvex_settings.dual_iso.load();
    return corvex_settings.deflicker.load() != 0 || dual_iso == 1 || dual_iso == 2;
}

bool build_frame_header_using(const char* name, uint8_t* out, const producer_steps& steps) {
    opened_frame f;
    if (!open_frame(name, &f)) return false;
    malloc_ptr<char> reel = reel_name_of(name);
    double fps = corvex_settings.fps.load();
    return steps.build_dng_header(&f.record, out, dng_header_size(), fps, reel.get()) != 0;
}

bool build_frame_header(const char* name, uint8_t* out) {
    return build_frame_header_using(name, out, default_producer_steps);
}

void process_frame_using(image_buffer* entry, const producer_steps& steps) {
    opened_frame f;
    if (!open_frame(entry->name, &f)) return;
    krx_clip& clip = f.clip;
    frame_headers& record = f.record;
    malloc_ptr<char>& krx = f.krx;
    const uint64_t data_size = f.data_size;
    corvex_test_fault_point("process_frame");

    const uint64_t header_size = dng_header_size();
    // Decoded into the block that is published, which a decode that succeeds
    // fills; one that fails leaves the frame zero. Frame memory, kept for the
    // next frame when the cache lets the entry go.
    malloc_ptr<uint8_t> data(static_cast<uint8_t*>(frame_memory_take(data_size)));
    malloc_ptr<uint8_t> header(static_cast<uint8_t*>(calloc(header_size, 1)));
    if (!data || !header) return;
    malloc_ptr<char> reel = reel_name_of(entry->name);
    uint16_t* samples = reinterpret_cast<uint16_t*>(data.get());

    if (steps.get_image_data(&record, clip.chunks[record.file_number], data.get(), data_size) != data_size)
        std::memset(data.get(), 0, data_size);

    int deflicker = corvex_settings.deflicker.load();
    if (deflicker) steps.compute_deflicker_exposure(&record, deflicker, samples, data_size);

    double fps = corvex_settings.fps.load();
    if (!steps.build_dng_header(&record, header.get(), header_size, fps, reel.get())) return;

    int badpix = corvex_settings.badpix.load();
    if (badpix) steps.fix_bad_pixels(&record, samples, badpix == 2 ? 1 : 0);

    if (corvex_settings.fix_pattern_noise.load())
        steps.remove_pattern_noise(samples, record.rawi.width, record.rawi.height,
                                   record.rawi.raw_info.white_level);

    int result = 0;
    int dual_iso = corvex_settings.dual_iso.load();
    if (dual_iso == 1) {
        result = steps.dual_iso_preview(&record, samples, data_size);
    } else if (dual_iso == 2) {
        int method = corvex_settings.hdr_interpolation_method.load();
        int fullres = corvex_settings.hdr_no_fullres.load() == 0 ? 1 : 0;
        int alias_map = corvex_settings.hdr_no_alias_map.load() == 0 ? 1 : 0;
        int chroma = corvex_settings.chroma_smooth.load();
        result = steps.dual_iso_full(&record, samples, method, fullres, alias_map, chroma);
    }
    if (result) {
        // The dual-ISO step raised the black and white levels: the header must carry them.
        fps = corvex_settings.fps.load();
        if (!steps.build_dng_header(&record, header.get(), header_size, fps, reel.get())) return;
    } else {
        steps.fix_focus_pixels(&record, samples, FOCUS_PIXELS_FULL);
    }

    int chroma = corvex_settings.chroma_smooth.load();
    if (chroma && corvex_settings.dual_iso.load() != 2) steps.apply_chroma_smoothing(&record, samples, chroma);

    if (corvex_settings.stripes.load()) {
        stripes_record* s = steps.stripes_find(krx.get());
        bool usable = true;
        if (!s) {
            s = steps.stripes_new(krx.get());
            if (!s) {
                fprintf(stderr, "process_frame: malloc error: %s\n", strerror(errno));
                usable = false;
            } else {
                steps.stripes_detect(&record, s, samples);
            }
        }
        if (usable) steps.stripes_apply(&record, s, samples, data_size / 2);
    }

    // Published only now, complete: readers of the entry never see a partial image.
    entry->header_size = header_size;
    entry->header = header.release();
    entry->data_size = data_size;
    entry->data = data.release();
}

void produce_gif_preview_using(image_buffer* entry, const producer_steps& steps) {
    malloc_ptr<char> krx = producer_krx_path(entry->name, ".gif");
    if (!krx) return;
    krx_clip clip = krx_open_clip(krx.get());
    frame_headers record{};
    if (!krx_get_frame_headers(clip, 0, &record)) return;
    // The preview grows with frame 0; a frame too large to serve has no preview either.
    uint64_t frame_bytes = 0;
    if (!frame_sample_size(record.rawi.width, record.rawi.height, &frame_bytes)) return;
    uint64_t size = preview_gif_size(&record);
    malloc_ptr<uint8_t> data(static_cast<uint8_t*>(calloc(size, 1)));
    if (!data) return;
    corvex_test_fault_point("produce_gif_preview");
    // A preview that cannot be written leaves the entry unproduced for the next request.
    if (steps.write_preview_gif(clip, data.get(), size) != size) return;
    entry->header_size = 0;
    entry->header = nullptr;
    entry->data_size = size;
    entry->data = data.release();
}
