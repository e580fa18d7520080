#include "container/frame_headers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "container/byte_reader.h"
#include "container/chunk_set.h"
#include "container/clip_index.h"
#include "common/sys_error.h"

namespace {

// Byte copies of the latest block of each type. A block shorter than its copy
// overwrites only the start, so bytes of an earlier block of the same type stay;
// the record's structs are decoded from these once the walk is done.
struct block_copies {
    uint8_t vidf[VIDF_HEAD_SIZE] = {};
    uint8_t krxi[KRXI_SIZE] = {};
    uint8_t rtci[RTCI_SIZE] = {};
    uint8_t idnt[IDNT_SIZE] = {};
    uint8_t rawi[RAWI_SIZE] = {};
    uint8_t expo[EXPO_SIZE] = {};
    uint8_t lens[LENS_SIZE] = {};
    uint8_t wbal[WBAL_SIZE] = {};

    // The copy a block of this type goes to, or null for a type the record does not keep.
    uint8_t* slot(uint32_t type, size_t* n) {
        switch (type) {
            case KRX_KRXI: *n = sizeof krxi; return krxi;
            case KRX_RTCI: *n = sizeof rtci; return rtci;
            case KRX_IDNT: *n = sizeof idnt; return idnt;
            case KRX_RAWI: *n = sizeof rawi; return rawi;
            case KRX_EXPO: *n = sizeof expo; return expo;
            case KRX_LENS: *n = sizeof lens; return lens;
            case KRX_WBAL: *n = sizeof wbal; return wbal;
            default: return nullptr;
        }
    }

    void decode_into(frame_headers* r) const {
        r->vidf = krx_decode_vidf(vidf);
        r->krxi = krx_decode_krxi(krxi);
        r->rtci = krx_decode_rtci(rtci);
        r->idnt = krx_decode_idnt(idnt);
        r->rawi = krx_decode_rawi(rawi);
        r->expo = krx_decode_expo(expo);
        r->lens = krx_decode_lens(lens);
        r->wbal = krx_decode_wbal(wbal);
    }
};

// The head of the block at `offset`; false when it cannot be read whole.
bool read_head(const chunk_reader& r, uint32_t k, uint64_t offset, krx_block_header* h) {
    uint8_t head[KRX_HEAD_SIZE];
    if (!r.read_exact(k, offset, head, KRX_HEAD_SIZE)) return false;
    *h = krx_decode_head(head);
    return true;
}

// The block's first min(block_size, n) bytes into `copy` (the minimum taken as
// unsigned); true when the copy received all of them.
bool read_copy(const chunk_reader& r, uint32_t k, uint64_t offset, const krx_block_header& h, uint8_t* copy,
               size_t n) {
    const size_t want = h.block_size < n ? h.block_size : n;
    return r.read_exact(k, offset, copy, want);
}

}  // namespace

int krx_get_frame_headers(const char* path, int frame, frame_headers* record) {
    krx_clip clip = krx_open_clip(path);
    return krx_get_frame_headers(clip, frame, record);
}

int krx_get_frame_headers(const krx_clip& clip, int frame, frame_headers* record) {
    if (!clip.chunks) return 0;
    *record = frame_headers{};
    if (!clip.index) return 0;
    const char* path = clip.path;
    const chunk_reader& r = clip.chunks.reader();
    const uint32_t count = clip.chunks.count();
    const uint8_t* index = clip.index.get();

    block_copies copies;
    bool found = false;
    bool raw_format_read = false;
    int64_t video_count = 0;
    const uint32_t entries = krx_index_entry_count(index);
    for (uint32_t i = 0; i < entries && !found; i++) {
        const xref_entry e = krx_index_entry(index, i);
        if (e.file_number >= count) continue;  // indexed while more chunk files were present
        const uint32_t k = e.file_number;
        if (e.entry_type == 1) {
            if (video_count == frame) {
                record->file_number = e.file_number;
                record->position = e.block_offset;
                krx_block_header h;
                if (read_head(r, k, e.block_offset, &h)) read_copy(r, k, e.block_offset, h, copies.vidf, sizeof copies.vidf);
                found = true;  // also when its head cannot be read: vidf stays zero
            } else {
                video_count++;
            }
        } else if (e.entry_type != 2) {
            krx_block_header h;
            size_t n = 0;
            if (read_head(r, k, e.block_offset, &h))
                if (uint8_t* copy = copies.slot(h.block_type, &n))
                    if (read_copy(r, k, e.block_offset, h, copy, n) && h.block_type == KRX_RAWI) raw_format_read = true;
        }

        // The error is sticky: every later entry of this file reports it again.
        if (int err = r.error(k))
            fprintf(stderr, "%s: krx_get_frame_headers: fread error: %s\n", path, corvex::sys_error_text(err).c_str());
    }

    copies.decode_into(record);
    if (!found)
        fprintf(stderr, "%s: Error reading frame headers: vidf block for frame %d was not found\n", path, frame);
    else if (!raw_format_read)
        fprintf(stderr, "%s: Error reading frame headers: no rawi block was found\n", path);
    return found && raw_format_read ? 1 : 0;
}
