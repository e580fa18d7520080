// Decodes fuzz bytes as one frame payload in each of the three layouts. Half of
// the inputs are hostile payloads as they are; the other half are turned into
// valid payloads by the test encoders first and must decode back exactly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "container/byte_reader.h"
#include "container/frame_payload.h"
#include "support/clip_writer.h"

using namespace corvex::test;

namespace {

const uint16_t kVideoClass[] = {0x0, 0x80, 0x100, 0x180};

struct params {
    uint16_t video_class;
    uint16_t width, height;
    int bpp;
    uint32_t gap;
    bool round_trip;
    bool hostile_head;
    uint32_t block_size;
};

// The bytes as an open file in memory.
FILE* memfd_file(const bytes& b) {
    int fd = memfd_create("payload", MFD_CLOEXEC);
    if (fd < 0 || write(fd, b.data(), b.size()) != ssize_t(b.size())) abort();
    FILE* f = fdopen(fd, "rb");
    if (!f) abort();
    return f;
}

// Decodes `payload` from a memory file the way the producer does: a frame of
// width * height samples pre-filled, which a failure must leave alone.
uint64_t decode(const params& p, const bytes& payload, std::vector<uint16_t>& frame) {
    vidf_block v{};
    v.payload_gap = p.gap;
    bytes file = encode_vidf(v, payload);
    frame_headers r{};
    r.krxi.video_class = p.video_class;
    r.rawi.width = p.width;
    r.rawi.height = p.height;
    r.rawi.raw_info.bits_per_pixel = p.bpp;
    r.vidf = krx_decode_vidf(file.data());
    if (p.hostile_head) r.vidf.head.block_size = p.block_size;
    // A real descriptor: payloads are read by position from the file.
    FILE* f = memfd_file(file);
    if (!f) abort();
    frame.assign(size_t(p.width) * p.height, 0x5A5A);
    // Exactly the frame's bytes, so ASan sees a write past it.
    uint64_t result = get_image_data(&r, f, frame.data(), frame.size() * 2);
    fclose(f);
    if (result != 0 && result != frame.size() * 2) abort();
    if (result == 0)
        for (uint16_t s : frame)
            if (s != 0x5A5A) abort();  // a failure must not write
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    corvex::byte_reader in(data, size);
    params p{};
    const uint8_t mode = in.u8();
    p.video_class = kVideoClass[mode & 3];
    p.round_trip = mode & 4;
    p.hostile_head = mode & 8;
    p.width = uint16_t(1 + in.u8() % 64);
    p.height = uint16_t(1 + in.u8() % 32);
    p.bpp = int(in.u8() % 20);  // a few depths outside 1..16 as well
    p.gap = in.u8() % 8;
    p.block_size = in.u32();
    bytes rest(data + in.pos(), data + size);
    // A short LZMA stream may legally expand to 1 GiB; keep runs fast (the cap has its own tests).
    if ((p.video_class & 0x80) && rest.size() >= 4)
        corvex::put_le32(rest.data(), corvex::byte_reader::le32(rest.data()) & 0xFFFFF);

    std::vector<uint16_t> frame;
    if (!p.round_trip) {
        decode(p, rest, frame);
        return 0;
    }

    // Round trip: samples from the fuzz bytes, encoded as the camera would.
    if (p.bpp < 1 || p.bpp > 16) p.bpp = 1 + p.bpp % 16;
    p.hostile_head = false;
    std::vector<uint16_t> samples(size_t(p.width) * p.height);
    for (size_t i = 0; i < samples.size(); i++) {
        uint16_t v = rest.empty() ? uint16_t(i) : uint16_t(rest[(2 * i) % rest.size()] | rest[(2 * i + 1) % rest.size()] << 8);
        samples[i] = uint16_t(v & ((1u << p.bpp) - 1));
    }
    bytes payload;
    int predictor = 0;
    std::vector<uint16_t> expected = samples;
    if (p.video_class & 0x80) {
        payload = lzma_payload(pack_bits(samples, p.bpp), mode & 0x20);
    } else if (p.video_class & 0x100) {
        // Decoded in split order and put back: odd sizes leave some samples at the fill.
        predictor = 1 + (mode >> 5) % 7;
        payload = lj92_payload(samples, p.width, p.height, p.bpp, predictor);
        std::vector<uint16_t> back =
            from_split_order(to_split_order(samples, p.width, p.height), p.width, p.height);
        std::vector<uint16_t> ones(samples.size(), 1);
        std::vector<uint16_t> reached = from_split_order(to_split_order(ones, p.width, p.height), p.width, p.height);
        for (size_t i = 0; i < expected.size(); i++) expected[i] = reached[i] ? back[i] : 0x5A5A;
    } else {
        payload = pack_bits(samples, p.bpp);
    }
    const uint64_t result = decode(p, payload, frame);
    // Predictor 6 ends on the read position alone, which by design refuses some valid
    // tiny images; any other refusal, and any wrong sample, is a fault.
    if (result == 0 && predictor == 6) return 0;
    if (result != frame.size() * 2 || frame != expected) abort();
    return 0;
}
