#include "container/debug_log.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/byte_reader.h"
#include "container/clip_index.h"
#include "container/krx_blocks.h"
#include "common/sys_error.h"

namespace {

// Size of each file of the set, found on first need (-1 when it cannot be told).
class file_sizes {
public:
    explicit file_sizes(uint32_t count) : sizes_(count, -2) {}
    int64_t of(FILE* f, uint32_t k) {
        if (sizes_[k] == -2) {
            sizes_[k] = -1;
            if (fseeko(f, 0, SEEK_END) == 0) sizes_[k] = ftello(f);
        }
        return sizes_[k];
    }

private:
    std::vector<int64_t> sizes_;
};

// Appends the text of one DEBG block at `offset` to *text (at its first NUL).
void append_block_text(FILE* f, uint64_t offset, int64_t file_size, char** text) {
    uint8_t head[DEBG_HEAD_SIZE] = {};
    if (!krx_read_head(f, offset, head)) return;
    if (corvex::byte_reader::le32(head) != KRX_DEBG) return;
    const uint32_t block_size = corvex::byte_reader::le32(head + 4);
    if (block_size < DEBG_HEAD_SIZE) return;
    size_t wanted = 0;
    if (krx_read_copy(f, offset, block_size, head, DEBG_HEAD_SIZE, &wanted) != wanted) return;

    const uint64_t text_length = corvex::byte_reader::le32(head + 20);
    if (text_length == 0) return;
    // A text that runs past the end of the file could never be read whole; refusing it
    // here keeps a hostile length from allocating gigabytes.
    if (file_size < 0 || offset > uint64_t(file_size) || text_length + DEBG_HEAD_SIZE > uint64_t(file_size) - offset)
        return;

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
    // The file position is just after the 24-byte head; the text length alone says
    // how much to read, whatever block_size says.
    if (fread(place, 1, static_cast<size_t>(text_length), f) == text_length) {
        if (place[text_length - 1] != '\0') place[text_length] = '\0';
    } else {
        place[0] = '\0';  // the text ends where it ended before this block
    }
}

}  // namespace

char* krx_read_debug_log(const char* path) {
    uint32_t count = 0;
    FILE** files = load_chunks(path, &count);
    if (!files) return nullptr;
    uint8_t* index = load_or_create_index(path);
    if (!index) {
        close_chunks(files, count);
        return nullptr;
    }

    char* text = nullptr;
    file_sizes sizes(count);
    const uint32_t entries = krx_index_entry_count(index);
    for (uint32_t i = 0; i < entries; i++) {
        const xref_entry e = krx_index_entry(index, i);
        if (e.entry_type != 0 || e.file_number >= count) continue;
        FILE* f = files[e.file_number];
        append_block_text(f, e.block_offset, sizes.of(f, e.file_number), &text);
        // Sticky: later entries of the same file report it again.
        if (ferror(f)) {
            const int err = errno;
            fprintf(stderr, "krx_read_debug_log: fread error: %s\n", corvex::sys_error_text(err).c_str());
        }
    }

    free(index);
    close_chunks(files, count);
    return text;
}
