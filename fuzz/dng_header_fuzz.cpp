// Builds a header from a record whose every block is decoded from fuzzed bytes,
// with a fuzzed frame-rate override and reel name, and checks that the area is
// a well-formed TIFF: both IFDs in place and every value inside the 64 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/byte_reader.h"
#include "container/frame_headers.h"
#include "writers/dng_header.h"

namespace {

constexpr auto le32 = corvex::byte_reader::le32;
constexpr auto le16 = corvex::byte_reader::le16;

uint32_t type_size(uint16_t type) {
    switch (type) {
        case 3: return 2;
        case 4: return 4;
        case 5:
        case 10: return 8;
        default: return 1;
    }
}

void check_ifd(const std::vector<uint8_t>& b, uint32_t offset, uint16_t expected_entries) {
    if (le16(&b[offset]) != expected_entries) std::abort();
    for (uint16_t i = 0; i < expected_entries; i++) {
        const uint8_t* e = &b[offset + 2 + 12 * i];
        uint64_t size = uint64_t(le32(e + 4)) * type_size(le16(e + 2));
        if (size > 4) {
            uint32_t at = le32(e + 8);
            if (at < DNG_VALUES_OFFSET || at % 2 != 0 || at + size > DNG_HEADER_SIZE) std::abort();
        }
        if (le16(e + 2) == 2 && size > 4 && b[le32(e + 8) + size - 1] != 0) std::abort();  // ASCII ends in NUL
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t fixed = KRXI_SIZE + VIDF_HEAD_SIZE + RTCI_SIZE + IDNT_SIZE + RAWI_SIZE + EXPO_SIZE + LENS_SIZE +
                             WBAL_SIZE + sizeof(double) + 1;
    std::vector<uint8_t> in(data, data + size);
    if (in.size() < fixed) in.resize(fixed, 0);
    const uint8_t* p = in.data();
    frame_headers h{};
    h.krxi = krx_decode_krxi(p); p += KRXI_SIZE;
    h.vidf = krx_decode_vidf(p); p += VIDF_HEAD_SIZE;
    h.rtci = krx_decode_rtci(p); p += RTCI_SIZE;
    h.idnt = krx_decode_idnt(p); p += IDNT_SIZE;
    h.rawi = krx_decode_rawi(p); p += RAWI_SIZE;
    h.expo = krx_decode_expo(p); p += EXPO_SIZE;
    h.lens = krx_decode_lens(p); p += LENS_SIZE;
    h.wbal = krx_decode_wbal(p); p += WBAL_SIZE;
    double fps;
    std::memcpy(&fps, p, sizeof fps); p += sizeof fps;
    const bool null_reel = (*p++ & 1) != 0;
    // The rest is the reel name, repeated to reach well past the area's size when asked.
    std::string reel(reinterpret_cast<const char*>(p), in.data() + in.size() - p);
    if (!reel.empty() && uint8_t(reel[0]) == 0xFF) reel = std::string(70000, 'r') + reel;

    std::vector<uint8_t> out(DNG_HEADER_SIZE);
    if (build_dng_header(&h, out.data(), out.size(), fps, null_reel ? nullptr : reel.c_str()) != DNG_HEADER_SIZE)
        std::abort();
    if (out[0] != 'I' || out[1] != 'I' || le16(&out[2]) != 42 || le32(&out[4]) != DNG_IFD0_OFFSET) std::abort();
    check_ifd(out, DNG_IFD0_OFFSET, DNG_IFD0_ENTRIES);
    check_ifd(out, DNG_EXIF_OFFSET, DNG_EXIF_ENTRIES);
    if (dng_file_size(&h) != dng_image_size(&h) + DNG_HEADER_SIZE) std::abort();
    return 0;
}
