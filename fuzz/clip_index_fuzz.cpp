// Loads arbitrary bytes as a clip index file and walks it as every reader does;
// the same bytes as a main container file go through the index builder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "container/clip_index.h"
#include "support/temp_dir.h"

namespace {

const std::string& work_dir() {
    static const corvex::test::temp_dir dir;  // one directory for the whole run
    return dir.path();
}

void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

uint64_t walk(const uint8_t* index) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < krx_index_entry_count(index); i++) {
        xref_entry e = krx_index_entry(index, i);
        sum += e.file_number + e.entry_type + e.block_offset;
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string clip = work_dir() + "/F.KRX";
    write_bytes(work_dir() + "/F.IDX", data, size);
    if (uint8_t* index = load_index(clip.c_str())) {
        volatile uint64_t sink = walk(index);
        (void)sink;
        std::free(index);
    }

    write_bytes(clip, data, size);
    uint32_t count = 0;
    if (FILE** files = load_chunks(clip.c_str(), &count)) {
        if (uint8_t* index = make_index(files, count)) {
            volatile uint64_t sink = walk(index);
            (void)sink;
            std::free(index);
        }
        close_chunks(files, count);
    }
    return 0;
}
