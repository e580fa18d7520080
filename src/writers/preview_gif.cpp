/*
 * Turns ten evenly spaced frames of a clip into one looping grey GIF. write_preview_gif takes the
 * geometry and black level from frame 0, builds the brightness table once and reserves what
 * preview_gif_size gives. write_gif_header and then gif_write_frame, once per picked frame, fill
 * that buffer in file order, and a trailer byte ends it. Pixels go out as literal LZW codes, so
 * the file size follows from the geometry alone.
 */
#include "writers/preview_gif.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/malloc_ptr.h"
#include "container/byte_reader.h"
#include "container/clip_index.h"
#include "container/frame_payload.h"

using corvex::put_le16;

namespace {

constexpr int kFrames = 10;
// The first code after a clear adds no table entry, so 125 codes add 124, numbered 130 to 253. The
// decoder thus stays below 256, where it would switch to 9 bits.
constexpr int kRun = 125;  // codes between clear codes: keeps the code width at 8 bits
constexpr uint8_t kClear = 0x80;
constexpr uint8_t kEnd = 0x81;

uint64_t write_gif_header(uint8_t* out, int w, int h) {
    uint8_t* p = out;
    std::memcpy(p, "GIF89a", 6); p += 6;
    put_le16(p, uint16_t(w)); put_le16(p + 2, uint16_t(h)); p += 4;
    *p++ = 0xF6; *p++ = 0; *p++ = 0;
    // Greys 0 to 254 in steps of 2. Pixel codes must stay below 128, where the clear code starts.
    for (int k = 0; k < 128; k++) { p[0] = p[1] = p[2] = uint8_t(2 * k); p += 3; }
    static const uint8_t app[19] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P',
                                    'E', '2', '.', '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    std::memcpy(p, app, sizeof app); p += sizeof app;
    return uint64_t(p - out);
}

}  // namespace

uint64_t preview_gif_size(const frame_headers* headers) {
    int64_t w = headers->rawi.width / 4, h = headers->rawi.height / 4;
    uint64_t e = uint64_t(w * h + 1);
    // 637 is the 416-byte header, the trailer byte and 22 fixed bytes for each of ten frames; the
    // 23rd is the 1 in e. Changing kFrames or a block's layout means changing it too.
    return (e + 2 * (e / kRun)) * kFrames + 637;
}

uint64_t gif_frame_bytes(int w, int h) {
    uint64_t p = uint64_t(w) * uint64_t(h);
    return 23 + p + 2 * (p / kRun);
}

void gif_brightness_table(int32_t black_level, uint8_t table[1024]) {
    int b = (black_level & 0xFFFF) >> 4;
    for (int i = 0; i < 1024; i++) {
        if (i > b) {
            // For black level 2048, b is 128; a sample of 6144 has i = 384, so v = log2(256) *
            // 25.5 = 204 and the entry is 204 * 204 / 510 = 81. No entry exceeds 126.
            float v = std::log2(float(i - b)) * 255.0f;
            v = v * 0.1f;
            int iv = int(v);
            table[i] = uint8_t(iv * iv / 510);
        } else {
            table[i] = 0;
        }
    }
}

uint64_t gif_write_frame(uint8_t* out, const uint16_t* frame, int frame_width, int w, int h,
                         const uint8_t table[1024]) {
    uint8_t* p = out;
    static const uint8_t gce[8] = {0x21, 0xF9, 0x04, 0x00, 50, 0x00, 0x00, 0x00};
    std::memcpy(p, gce, 8); p += 8;
    *p++ = 0x2C;
    put_le16(p, 0); put_le16(p + 2, 0); put_le16(p + 4, uint16_t(w)); put_le16(p + 6, uint16_t(h)); p += 8;
    *p++ = 0x00;
    *p++ = 7;  // minimum code size: clear 128, end 129
    int run = 0;
    uint8_t* block = p;  // length byte of the open sub-block
    p += 2;
    block[1] = kClear;
    for (int y = 0; y < h; y++) {
        const uint16_t* row = frame + size_t(4 * y) * size_t(frame_width) + 1;  // green site
        for (int x = 0; x < w; x++) {
            unsigned s = row[4 * x] >> 4;
            *p++ = table[s < 1023 ? s : 1023];
            if (++run == kRun) {
                block[0] = 126;
                block = p;
                p += 2;
                block[1] = kClear;
                run = 0;
            }
        }
    }
    // Counts the clear code, the run and the end code; when 125 divides the pixel count the run is
    // 0 and the length 2.
    block[0] = uint8_t(run + 2);
    *p++ = kEnd;
    *p++ = 0x00;
    return uint64_t(p - out);
}

uint64_t write_preview_gif(const char* krx_path, uint8_t* out, uint64_t size) {
    krx_clip clip = krx_open_clip(krx_path);
    return write_preview_gif(clip, out, size);
}

uint64_t write_preview_gif(krx_clip& clip, uint8_t* out, uint64_t size) {
    frame_headers h0{};
    if (!krx_get_frame_headers(clip, 0, &h0)) return 0;
    const int width = h0.rawi.width, height = h0.rawi.height;
    const int w = width / 4, h = height / 4;
    const uint64_t frame_size = uint64_t(width) * uint64_t(height) * 2;
    if (frame_size >= (uint64_t(1) << 31)) return 0;  // no real sensor frame is this large
    const uint32_t count = krx_clip_video_frames(clip);
    if (!clip) return 0;

    uint8_t table[1024];
    gif_brightness_table(h0.rawi.raw_info.black_level, table);

    const uint64_t gif_size = preview_gif_size(&h0);
    malloc_ptr<uint8_t> gif(static_cast<uint8_t*>(calloc(gif_size, 1)));
    if (!gif) {
        fprintf(stderr, "malloc error (requested size: %zu)\n", size_t(gif_size));
        return 0;
    }
    malloc_ptr<uint16_t> frame(static_cast<uint16_t*>(calloc(frame_size / 2 + 1, sizeof(uint16_t))));
    if (!frame) return 0;

    uint64_t pos = write_gif_header(gif.get(), w, h);
    for (int k = 0; k < kFrames; k++) {
        // A clip of 25 frames gives 0, 2, 5, 7, 10, 12, 15, 17, 20, 22; one with fewer than ten
        // repeats some.
        int number = int(uint64_t(k) * count / kFrames);
        frame_headers fh{};
        // file_number is checked before it indexes the chunks. A skipped frame leaves pos unmoved,
        // so the next one closes the gap.
        if (!krx_get_frame_headers(clip, number, &fh) || fh.file_number >= clip.chunks.count()) {
            fprintf(stderr, "GIF Error: could not get KRX frame headers\n");
            continue;
        }
        // Frame 0's geometry applies to every frame; a frame that fails to decode
        // shows what the buffer last held.
        get_image_data(&fh, clip.chunks[fh.file_number], frame.get(), frame_size);
        pos += gif_write_frame(gif.get() + pos, frame.get(), width, w, h, table);
    }
    gif.get()[pos] = 0x3B;

    std::memcpy(out, gif.get(), size < gif_size ? size : gif_size);
    return size;
}
