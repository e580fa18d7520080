// Builds a clip of debug blocks with fuzzed text lengths, block sizes and texts,
// and checks the joined log against a plain model: each block's text (as far as
// the file holds it) appended, cut at its first NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "container/byte_reader.h"
#include "container/debug_log.h"
#include "support/clip_writer.h"

using namespace corvex::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static temp_dir dir;  // one directory for the whole run
    const std::string path = dir.file("F001.KRX");
    clip_writer w(path);
    krxi_block k{};
    k.clip_guid = 3;
    w.add_krxi(k);

    struct block {
        uint64_t offset;
        uint32_t text_length;
        uint32_t block_size;
    };
    std::vector<block> blocks;
    corvex::byte_reader in(data, size);
    uint64_t ts = 1;
    while (in.remaining() >= 4 && blocks.size() < 16) {
        const uint8_t flags = in.u8();
        const uint8_t n = in.u8() % 32;
        std::string text;
        for (uint8_t i = 0; i < n && in.remaining(); i++) text.push_back(char(in.u8() % 4 == 0 ? 0 : 'a' + i % 26));
        debg_block d{};
        d.head.timestamp = ts++;
        d.text_length = uint32_t(text.size());
        if (flags & 1) d.text_length = in.u8() * ((flags & 2) ? 0x01010101u : 1u);  // longer or shorter than the text
        if (flags & 4) d.head.block_size = 16 + in.u8() % 24;                        // around the 24-byte head
        const uint64_t off = w.add(encode_debg(d, text));
        const bytes& file = w.data(0);
        blocks.push_back({off, d.text_length, corvex::byte_reader::le32(file.data() + off + 4)});
        if (flags & 8) w.add_null(16 + (flags >> 4));
    }
    w.write();
    // The index is kept beside the clip: drop it, or a new clip would be read with the old one.
    std::remove((path.substr(0, path.size() - 3) + "IDX").c_str());

    const bytes& file = w.data(0);
    std::optional<std::string> model;
    for (const block& b : blocks) {
        if (b.block_size < 24 || b.text_length == 0) continue;
        if (b.offset + 24 + b.text_length > file.size()) continue;
        std::string t = model.value_or("");
        t.append(reinterpret_cast<const char*>(file.data() + b.offset + 24), b.text_length);
        model = t.substr(0, strnlen(t.c_str(), t.size()));
    }

    char* text = krx_read_debug_log(path.c_str());
    if (model.has_value() != (text != nullptr)) abort();
    if (text && *model != text) abort();
    free(text);
    return 0;
}
