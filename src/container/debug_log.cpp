#include "container/debug_log.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/byte_reader.h"
#include "container/chunk_set.h"
#include "container/clip_index.h"
#include "container/krx_blocks.h"
#include "common/sys_error.h"

namespace {

// Appends the text of one DEBG block at `offset` of file k to *text (at its first NUL).
void append_block_text(const chunk_reader& r, uint32_t k, uint64_t offset, char** text) {
    uint8_t head[DEBG_HEAD_SIZE] = {};
    if (!r.read_exact(k, offset, head, KRX_HEAD_SIZE)) return;
    if (corvex::byte_reader::le32(head) != KRX_DEBG) return;
    const uint32_t block_size = corvex::byte_reader::le32(head + 4);
    if (block_size < DEBG_HEAD_SIZE) return;
    if (!r.read_exact(k, offset, head, DEBG_HEAD_SIZE)) return;

    const uint64_t text_length = corvex::byte_reader::le32(head + 20);
    if (text_length == 0) return;
    // A text that runs past the end of the file could never be read whole; refusing it
    // here keeps a hostile length from allocating gigabytes.
    const uint64_t text_at = offset + DEBG_HEAD_SIZE;
    if (r.available(k, text_at, text_length) < text_length) return;

    const uint64_t old_length = *text ? strlen(*text) : 0;
    const uint64_t new_size = old_length + text_length + 1;
    if (new_size > SIZE_MAX) return;
    char* grown = static_cast<char*>(realloc(*text, static_cast<size_t>(new_size)));
    if (!grown) {
        const int err = errno;
        fprintf(stderr, "krx_read_debug_log: malloc error: %s\n", corvex::sys_error_text(err).c_str());
        return;  // the text gathered so far stays
    }
    *text = grown;
    char* place = grown + old_length;
    // The text length alone says how much to read, whatever block_size says.
    if (r.read_exact(k, text_at, place, static_cast<size_t>(text_length))) {
        if (place[text_length - 1] != '\0') place[text_length] = '\0';
    } else {
        place[0] = '\0';  // the text ends where it ended before this block
    }
}

}  // namespace

char* krx_read_debug_log(const char* path) { return krx_read_debug_log(krx_open_clip(path)); }

char* krx_read_debug_log(const krx_clip& clip) {
    if (!clip) return nullptr;
    const chunk_reader& r = clip.chunks.reader();
    const uint8_t* index = clip.index.get();
    char* text = nullptr;
    const uint32_t entries = krx_index_entry_count(index);
    for (uint32_t i = 0; i < entries; i++) {
        const xref_entry e = krx_index_entry(index, i);
        if (e.entry_type != 0 || e.file_number >= r.count()) continue;
        append_block_text(r, e.file_number, e.block_offset, &text);
        // Sticky: later entries of the same file report it again.
        if (int err = r.error(e.file_number))
            fprintf(stderr, "krx_read_debug_log: fread error: %s\n", corvex::sys_error_text(err).c_str());
    }
    return text;
}
