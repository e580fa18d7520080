// Builds a clip with fuzzed file-header, audio-format and audio blocks (sizes
// and gaps that lie, odd sample formats and rates) and reads its WAV at
// fuzzed offsets into buffers of exactly the asked size. The reads must stay
// inside their buffers, agree with the file size and give the same bytes when
// asked twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/byte_reader.h"
#include "support/clip_writer.h"
#include "writers/clip_wav.h"

using namespace corvex::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static temp_dir dir;  // one directory for the whole run
    if (size < 24) return 0;
    corvex::byte_reader in(data, size);
    const std::string path = dir.file("W001.KRX");
    clip_writer w(path);

    krxi_block k{};
    k.clip_guid = 5;
    k.audio_class = 1;
    k.fps_numerator = in.u8() % 4 == 0 ? 0 : in.u32();
    k.fps_denominator = in.u8() % 4 == 0 ? 1 : in.u32();
    w.add_krxi(k);
    rawi_block r{};
    r.width = 16;
    r.height = 8;
    r.raw_info.bits_per_pixel = 12;
    w.add_rawi(r);
    wavi_block a{};
    a.channels = in.u16();
    a.sample_rate = in.u32();
    a.bytes_per_second = in.u32();
    a.bits_per_sample = in.u16();
    w.add_wavi(a);

    uint64_t ts = 10;
    for (int blocks = 0; blocks < 64 && in.remaining() >= 4; blocks++) {
        const uint8_t flags = in.u8();
        if (flags & 1) w.add_vidf_packed(ts++, std::vector<uint16_t>(128, 7), 12);
        bytes pcm(in.u8());
        for (auto& b : pcm) b = in.remaining() ? in.u8() : 0;
        audf_block f{};
        f.head.timestamp = ts++;
        const uint32_t gap = (flags & 2) ? in.u8() * ((flags & 4) ? 0x01010101u : 1u) : 0;
        if (flags & 8) f.head.block_size = 16 + in.u8();  // cuts or pads the block
        bytes block = encode_audf(f, pcm);
        if (block.size() >= 24) poke_le32(block, 20, gap);  // a gap the block need not hold
        w.add(block);
    }
    w.write();
    // The index is kept beside the clip and the WAV's table for the run: drop
    // both, or a new clip would be read with the old ones.
    std::remove((path.substr(0, path.size() - 3) + "IDX").c_str());
    wav_free_all();

    const uint64_t total = wav_file_size(path.c_str());
    const uint64_t offsets[] = {0, 1, WAV_HEADER_SIZE - 3, WAV_HEADER_SIZE, WAV_HEADER_SIZE + 7, total ? total - 1 : 0,
                                total, total + 1, uint64_t(1) << 31, UINT64_MAX - 4};
    for (uint64_t off : offsets) {
        const uint64_t want = 3000;
        std::vector<uint8_t> one(want), two(want);
        const uint64_t n = wav_read(path.c_str(), one.data(), off, want);
        if (n > want) abort();
        if (off >= total ? n != 0 : n != std::min(want, total - off)) abort();
        if (wav_read(path.c_str(), two.data(), off, want) != n || std::memcmp(one.data(), two.data(), n) != 0) abort();
    }
    return 0;
}
