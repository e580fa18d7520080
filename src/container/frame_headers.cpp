#include "container/frame_headers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "container/byte_reader.h"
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

// Reads the head at `offset`, then the block's first min(block_size, n) bytes into `copy`.
// True when the copy received all of them.
bool read_block_copy(FILE* f, uint64_t offset, uint8_t* copy, size_t n) {
    uint8_t head[KRX_HEAD_SIZE];
    if (!krx_read_head(f, offset, head)) return false;
    size_t wanted = 0;
    size_t got = krx_read_copy(f, offset, corvex::byte_reader::le32(head + 4), copy, n, &wanted);
    return got == wanted;
}

}  // namespace

int krx_get_frame_headers(const char* path, int frame, frame_headers* record) {
    uint32_t count = 0;
    FILE** files = load_chunks(path, &count);
    if (!files) return 0;

    *record = frame_headers{};
    uint8_t* index = load_or_create_index(path);
    if (!index) {
        close_chunks(files, count);
        return 0;
    }

    block_copies copies;
    bool found = false;
    bool raw_format_read = false;
    int64_t video_count = 0;
    const uint32_t entries = krx_index_entry_count(index);
    for (uint32_t i = 0; i < entries && !found; i++) {
        const xref_entry e = krx_index_entry(index, i);
        if (e.file_number >= count) continue;  // indexed while more chunk files were present
        FILE* f = files[e.file_number];

        if (e.entry_type == 1) {
            if (video_count == frame) {
                record->file_number = e.file_number;
                record->position = e.block_offset;
                read_block_copy(f, e.block_offset, copies.vidf, sizeof copies.vidf);
                found = true;  // also when its head cannot be read: vidf stays zero
            } else {
                video_count++;
            }
        } else if (e.entry_type != 2) {
            uint8_t head[KRX_HEAD_SIZE];
            if (krx_read_head(f, e.block_offset, head)) {
                const uint32_t type = corvex::byte_reader::le32(head);
                size_t n = 0;
                if (uint8_t* copy = copies.slot(type, &n)) {
                    size_t wanted = 0;
                    size_t got = krx_read_copy(f, e.block_offset, corvex::byte_reader::le32(head + 4), copy, n,
                                               &wanted);
                    if (type == KRX_RAWI && got == wanted) raw_format_read = true;
                }
            }
        }

        // The error indicator is sticky: every later entry of this file reports it again.
        if (ferror(f)) {
            const int err = errno;
            fprintf(stderr, "%s: krx_get_frame_headers: fread error: %s\n", path,
                    corvex::sys_error_text(err).c_str());
        }
    }

    copies.decode_into(record);
    if (!found)
        fprintf(stderr, "%s: Error reading frame headers: vidf block for frame %d was not found\n", path, frame);
    else if (!raw_format_read)
        fprintf(stderr, "%s: Error reading frame headers: no rawi block was found\n", path);

    free(index);
    close_chunks(files, count);
    return found && raw_format_read ? 1 : 0;
}
