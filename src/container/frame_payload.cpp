#include "container/frame_payload.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "container/byte_reader.h"
#include "container/chunk_set.h"
#include "container/lossless_jpeg.h"
#include "common/frame_memory.h"
#include "common/malloc_ptr.h"
#include "common/sys_error.h"

// The SDK's Types.h defines True, False and Bool: keep it last and in this file only.
#include <lzma/LzmaDec.h>

namespace {

// Sizes from the file above this are refused before anything is allocated.
constexpr uint64_t MAX_DECODED_BYTES = 0x40000000;
// Zero bytes after every decoded or read buffer, so the unpacker's last 32-bit
// loads stay inside the allocation.
constexpr size_t PAD = 8;

// Scratch blocks come from the frame memory, which keeps them for the next
// frame: their contents are whatever the last user left.
using buffer = malloc_ptr<uint8_t>;

// A block of n bytes and the padding after them; only the padding is zeroed.
buffer padded(uint64_t n) {
    if (n > SIZE_MAX - PAD) return nullptr;
    buffer b(static_cast<uint8_t*>(frame_memory_take(n + PAD)));
    if (b) std::memset(b.get() + n, 0, PAD);
    return b;
}

void* lzma_alloc_fn(void*, size_t size) { return size == 0 ? nullptr : malloc(size); }
void lzma_free_fn(void*, void* address) { free(address); }
// Stateless, so one instance serves every thread.
ISzAlloc lzma_alloc = {lzma_alloc_fn, lzma_free_fn};

void report_read_error(int err) {
    fprintf(stderr, "get_image_data: fread error: %s\n", corvex::sys_error_text(err).c_str());
}

// ---- packed bits -----------------------------------------------------------
// Sample i starts at stream bit p = i * B. The 32-bit value of words p/16 and
// p/16 + 1 (first word in the low half) rotated right by (48 - p%16 - B) mod 32
// holds the sample, most significant bit first, in its low B bits.

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline uint16_t sample_at(uint32_t v, unsigned p_mod16, unsigned bpp) {
    return static_cast<uint16_t>(std::rotr(v, static_cast<int>((48 - p_mod16 - bpp) & 31)) & ((1u << bpp) - 1));
}

// Any depth, any source length: bytes past the source read as 0.
void unpack_bounded(const uint8_t* src, size_t len, uint16_t* dst, uint64_t first, uint64_t n, unsigned bpp) {
    for (uint64_t i = first; i < n; i++) {
        const uint64_t p = i * bpp;
        const uint64_t b = (p / 16) * 2;
        uint32_t v = 0;
        for (unsigned k = 0; k < 4; k++)
            if (b + k < len) v |= uint32_t(src[b + k]) << (8 * k);
        dst[i] = sample_at(v, static_cast<unsigned>(p % 16), bpp);
    }
}

// One group of G samples covers a whole number of 16-bit words, so every shift
// inside the group is a constant and each sample is one load, rotation and mask.
template <unsigned B, size_t... K>
inline void unpack_group(const uint8_t* s, uint16_t* d, std::index_sequence<K...>) {
    constexpr uint32_t mask = (1u << B) - 1;
    ((d[K] = static_cast<uint16_t>(std::rotr(load32(s + (K * B / 16) * 2), int((48 - (K * B) % 16 - B) & 31)) &
                                   mask)),
     ...);
}

template <unsigned B>
[[gnu::noinline]] void unpack_fixed(const uint8_t* src, size_t len, uint16_t* dst, uint64_t n) {
    // 16 samples always end on a word boundary (B words), and are enough work per
    // iteration even for the depths whose own period is 2 or 4 samples.
    constexpr unsigned G = 16;      // samples per group
    constexpr unsigned GB = 2 * B;  // bytes per group
    // A group's last load ends at most 2 bytes past the group.
    uint64_t groups = len >= GB + 2 ? (len - 2) / GB : 0;
    if (groups > n / G) groups = n / G;
    const uint8_t* s = src;
    uint16_t* d = dst;
    for (uint64_t g = 0; g < groups; g++, s += GB, d += G) unpack_group<B>(s, d, std::make_index_sequence<G>{});
    unpack_bounded(src, len, dst, groups * G, n, B);
}

template <>
void unpack_fixed<16>(const uint8_t* src, size_t len, uint16_t* dst, uint64_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t whole = len / 2 < n ? len / 2 : n;
        std::memcpy(dst, src, static_cast<size_t>(whole) * 2);
        unpack_bounded(src, len, dst, whole, n, 16);
    } else {
        unpack_bounded(src, len, dst, 0, n, 16);
    }
}

template <unsigned... B>
void unpack_dispatch(unsigned bpp, const uint8_t* src, size_t len, uint16_t* dst, uint64_t n,
                     std::integer_sequence<unsigned, B...>) {
    (void)((bpp == B + 1 ? (unpack_fixed<B + 1>(src, len, dst, n), true) : false) || ...);
}

// ---- split order -----------------------------------------------------------

// Frame position of split-order position i along a dimension of n: (2i mod n) + floor(2i / n).
inline uint32_t split_target(uint32_t i, uint32_t n) { return 2 * i < n ? 2 * i : 2 * i - n + 1; }

// ---- layouts ---------------------------------------------------------------

// The payload bytes at `offset`: `length` of them, or fewer when the file ends
// first. The file's size bounds the buffer before it is allocated, so a block
// that claims more than its file holds costs only what is there.
struct payload_bytes {
    buffer bytes;
    uint64_t length = 0;
};

// An offset past any file position fails as a read would.
bool addressable(uint64_t offset) {
    if (offset <= uint64_t(INT64_MAX)) return true;
    report_read_error(EOVERFLOW);
    return false;
}

// False after a failure (reported when it was a read error).
bool read_payload(const chunk_reader& r, uint64_t offset, uint64_t length, payload_bytes* out) {
    if (!addressable(offset)) return false;
    const uint64_t n = r.available(0, offset, length);
    out->bytes = padded(n);
    if (!out->bytes) return false;
    out->length = r.read(0, offset, out->bytes.get(), size_t(n));
    if (out->length < n && r.error(0)) {
        report_read_error(r.error(0));
        return false;
    }
    // Bytes the file did not give read as zero.
    std::memset(out->bytes.get() + out->length, 0, size_t(n - out->length));
    return true;
}

uint64_t decode_packed(const frame_headers* record, const chunk_reader& r, uint64_t offset, void* dest,
                       uint64_t size) {
    const int32_t bpp = record->rawi.raw_info.bits_per_pixel;
    if (bpp < 1 || bpp > 16) return 0;
    const uint64_t samples = size / 2;
    if (samples > UINT64_MAX / 16 - 2) return 0;
    // Two samples' worth more than the frame, not limited by the payload length. Below
    // 8 bits that can fall short of the frame itself, whose last samples would then
    // read as zeros: never read fewer words than the frame's samples fill.
    const uint64_t spare = ((samples + 2) * uint64_t(bpp)) / 16;
    const uint64_t needed = (samples * uint64_t(bpp) + 15) / 16;
    const uint64_t words = spare > needed ? spare : needed;
    if (words > (SIZE_MAX - PAD) / 2) return 0;
    // Words past the end of the file read as zero, as the unpacker takes them.
    payload_bytes packed;
    if (!read_payload(r, offset, words * 2, &packed)) return 0;
    unpack_raw_pixels(record, packed.bytes.get(), static_cast<size_t>(packed.length) + PAD, dest, size);
    return size;
}

uint64_t decode_lzma(const frame_headers* record, const chunk_reader& r, uint64_t offset, uint64_t claimed,
                     void* dest, uint64_t size) {
    // The unpacked bytes could not be turned into samples: fail before decoding them.
    const int32_t bpp = record->rawi.raw_info.bits_per_pixel;
    if (bpp < 1 || bpp > 16) return 0;
    payload_bytes read;
    if (!read_payload(r, offset, claimed, &read)) return 0;
    const buffer& payload = read.bytes;
    const uint64_t length = read.length;
    // Unpacked size, 5 property bytes, then a stream of at least 5 bytes.
    if (length < 4 + LZMA_PROPS_SIZE + 5) {
        fputs("LZMA Failed!\n", stderr);
        return 0;
    }
    const uint64_t unpacked = corvex::byte_reader::le32(payload.get());
    buffer out = unpacked <= MAX_DECODED_BYTES ? padded(unpacked) : nullptr;
    if (!out) {
        fputs("LZMA Failed!\n", stderr);
        return 0;
    }

    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    SRes res = LzmaDec_AllocateProbs(&dec, payload.get() + 4, LZMA_PROPS_SIZE, &lzma_alloc);
    if (res == SZ_OK) {
        dec.dic = out.get();
        dec.dicBufSize = static_cast<SizeT>(unpacked);
        LzmaDec_Init(&dec);
        SizeT src_len = static_cast<SizeT>(length - 4 - LZMA_PROPS_SIZE);
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        res = LzmaDec_DecodeToDic(&dec, static_cast<SizeT>(unpacked), payload.get() + 4 + LZMA_PROPS_SIZE, &src_len,
                                  LZMA_FINISH_ANY, &status);
        // A stream that ends early (with its end mark) leaves the rest zero.
        if (dec.dicPos < unpacked) std::memset(out.get() + dec.dicPos, 0, size_t(unpacked - dec.dicPos));
        // The stream ended before the unpacked size was reached.
        if (res == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT) res = SZ_ERROR_INPUT_EOF;
        LzmaDec_FreeProbs(&dec, &lzma_alloc);
    }
    if (res != SZ_OK) {
        fputs("LZMA Failed!\n", stderr);
        return 0;
    }
    read.bytes.reset();
    unpack_raw_pixels(record, out.get(), static_cast<size_t>(unpacked) + PAD, dest, size);
    return size;
}

struct lj92_closer {
    void operator()(lj92_decoder* d) const { lj92_decoder_close(d); }
};

// Places decoded rows of a w x h split-order image at their frame positions.
struct split_rows {
    uint16_t* frame;
    uint32_t x, y;
    std::vector<uint32_t> column;  // odd widths only
    static void put(void* context, int64_t r, const uint16_t* s) {
        auto* p = static_cast<split_rows*>(context);
        const uint32_t x = p->x;
        uint16_t* d = p->frame + uint64_t(split_target(uint32_t(r), p->y)) * x;
        if (x % 2) {
            for (uint32_t c = 0; c < x; c++) d[p->column[c]] = s[c];
            return;
        }
        const uint32_t half = x / 2;
        for (uint32_t c = 0; c < half; c++) {
            d[2 * c] = s[c];
            d[2 * c + 1] = s[half + c];
        }
    }
};

// `whole`: the caller's frame is wholly written, and an image of the frame's
// own size is decoded straight into it (see get_frame_samples).
uint64_t decode_lj92(const frame_headers* record, const chunk_reader& r, uint64_t offset, uint64_t claimed,
                     void* dest, uint64_t size, bool whole) {
    payload_bytes read;
    if (!read_payload(r, offset, claimed, &read)) return 0;
    buffer& payload = read.bytes;
    const uint64_t length = read.length;
    if (length < 4) {
        fprintf(stderr, "get_image_data: LJ92: Failed (%d)\n", LJ92_CORRUPT);
        return 0;
    }
    const uint32_t expected = corvex::byte_reader::le32(payload.get());

    lj92_decoder* raw_decoder = nullptr;
    int w = 0, h = 0, precision = 0;
    const int code = lj92_decoder_open(&raw_decoder, payload.get() + 4, static_cast<int>(length - 4), &w, &h,
                                       &precision);
    std::unique_ptr<lj92_decoder, lj92_closer> decoder(code == LJ92_OK ? raw_decoder : nullptr);
    if (code == LJ92_NO_MEMORY) w = h = 0;

    // Compared in 64 bits; printed as signed 32-bit values (the decoder refuses
    // images over 1 GiB, so only a huge `expected` prints negative).
    const int64_t decoded_bytes = int64_t(w) * int64_t(h) * 2;
    if (decoded_bytes != int64_t(expected))
        fprintf(stderr, "LJ92: non-critical internal error occurred: frame size mismatch (%d != %d)\n",
                static_cast<int32_t>(decoded_bytes), static_cast<int32_t>(expected));
    if (code != LJ92_OK) {
        fprintf(stderr, "get_image_data: LJ92: Failed (%d)\n", code);
        return 0;
    }

    const uint64_t samples = uint64_t(w) * uint64_t(h);
    const uint32_t fx = record->rawi.width, fy = record->rawi.height;
    const uint64_t frame_samples = uint64_t(fx) * fy;
    if (whole && uint32_t(w) == fx && uint32_t(h) == fy && frame_samples == size / 2) {
        // An odd size is no permutation: some places are never reached.
        if (fx % 2 || fy % 2) std::memset(dest, 0, size_t(size));
        split_rows rows{static_cast<uint16_t*>(dest), fx, fy, {}};
        if (fx % 2) {
            rows.column.resize(fx);
            for (uint32_t c = 0; c < fx; c++) rows.column[c] = split_target(c, fx);
        }
        const int scan = lj92_decode_scan_rows(decoder.get(), split_rows::put, &rows);
        if (scan != LJ92_OK) {
            fprintf(stderr, "get_image_data: LJ92: Failed (%d)\n", scan);
            return 0;
        }
        return size;
    }
    // Wholly written by a scan that succeeds.
    buffer image = samples * 2 <= MAX_DECODED_BYTES ? buffer(static_cast<uint8_t*>(frame_memory_take(samples * 2))) : nullptr;
    if (!image) {
        payload.reset();
        fputs("LJ92 malloc failed!\n", stderr);
        return 0;
    }
    uint16_t* decoded = reinterpret_cast<uint16_t*>(image.get());
    const int scan = lj92_decode_scan(decoder.get(), decoded);
    if (scan != LJ92_OK) {
        fprintf(stderr, "get_image_data: LJ92: Failed (%d)\n", scan);
        return 0;
    }
    // Samples that no decoded one reaches are zero in a frame written whole:
    // those past a smaller image, and, along an odd side, the places the split
    // order never reaches.
    if (whole && (samples < frame_samples || frame_samples != size / 2 || fx % 2 || fy % 2))
        std::memset(dest, 0, size_t(size));
    krx_split_order_to_frame(decoded, samples, record->rawi.width, record->rawi.height,
                             static_cast<uint16_t*>(dest), size / 2);
    return size;
}

}  // namespace

uint64_t unpack_raw_pixels(const frame_headers* record, const uint8_t* source, size_t source_length, void* dest,
                           uint64_t size) {
    const int32_t bpp = record->rawi.raw_info.bits_per_pixel;
    if (bpp < 1 || bpp > 16) return 0;
    unpack_dispatch(static_cast<unsigned>(bpp), source, source_length, static_cast<uint16_t*>(dest), size / 2,
                    std::make_integer_sequence<unsigned, 16>{});
    return size;
}

void krx_split_order_to_frame(const uint16_t* src, uint64_t src_count, uint32_t x, uint32_t y, uint16_t* dst,
                              uint64_t dst_count) {
    if (x == 0 || y == 0) return;
    std::vector<uint32_t> column;  // only needed for an odd width
    if (x % 2) {
        column.resize(x);
        for (uint32_t c = 0; c < x; c++) column[c] = split_target(c, x);
    }
    const uint32_t half = x / 2;
    for (uint32_t r = 0; r < y; r++) {
        const uint64_t s0 = uint64_t(r) * x;
        if (s0 >= src_count) break;
        const uint64_t d0 = uint64_t(split_target(r, y)) * x;
        const uint16_t* s = src + s0;
        if (s0 + x <= src_count && d0 + x <= dst_count) {
            uint16_t* d = dst + d0;
            if (x % 2 == 0) {
                // First half of the row to the even columns, second half to the odd ones.
                for (uint32_t c = 0; c < half; c++) {
                    d[2 * c] = s[c];
                    d[2 * c + 1] = s[half + c];
                }
            } else {
                for (uint32_t c = 0; c < x; c++) d[column[c]] = s[c];
            }
            continue;
        }
        // A row at the edge of either buffer: check every sample.
        for (uint32_t c = 0; c < x && s0 + c < src_count; c++) {
            const uint64_t di = d0 + (x % 2 ? column[c] : split_target(c, x));
            if (di < dst_count) dst[di] = s[c];
        }
    }
}

namespace {

uint64_t decode_frame(const frame_headers* record, FILE* file, void* dest, uint64_t size, bool whole) {
    const chunk_reader r(&file, 1);
    const uint16_t video_class = record->krxi.video_class;
    uint64_t offset = record->position + VIDF_HEAD_SIZE + record->vidf.payload_gap;
    if (offset < record->position) offset = UINT64_MAX;  // no such place: the seek fails
    // A block size no block can have means the index points at something else
    // (a stale index can point at anything).
    const uint32_t block_size = record->vidf.head.block_size;
    if (block_size < KRX_MIN_BLOCK_SIZE || block_size > KRX_MAX_BLOCK_SIZE) return 0;
    if (!(video_class & (KRX_VIDEO_CLASS_LZMA | KRX_VIDEO_CLASS_LJ92)))
        return decode_packed(record, r, offset, dest, size);

    // The compressed layouts read exactly the payload, so its length must make sense.
    const int64_t length = int64_t(block_size) - int64_t(VIDF_HEAD_SIZE) - int64_t(record->vidf.payload_gap);
    if (length < 0) return 0;
    if (video_class & KRX_VIDEO_CLASS_LZMA) return decode_lzma(record, r, offset, uint64_t(length), dest, size);
    return decode_lj92(record, r, offset, uint64_t(length), dest, size, whole);
}

}  // namespace

uint64_t get_image_data(const frame_headers* record, FILE* file, void* dest, uint64_t size) {
    return decode_frame(record, file, dest, size, false);
}

uint64_t get_frame_samples(const frame_headers* record, FILE* file, void* dest, uint64_t size) {
    const uint64_t done = decode_frame(record, file, dest, size, true);
    if (done == 0) std::memset(dest, 0, size_t(size));
    else if (size % 2) static_cast<uint8_t*>(dest)[size - 1] = 0;  // no sample reaches it
    return done;
}
