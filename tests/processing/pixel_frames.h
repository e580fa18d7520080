// Frames and records for the tests of the pixel corrections.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/frame_headers.h"
#include "processing/frame_pool.h"

namespace corvex::test {

struct pixel_frame {
    int width, height;
    std::vector<uint16_t> samples;

    pixel_frame(int w, int h, uint16_t fill) : width(w), height(h), samples(size_t(w) * h, fill) {}
    uint16_t& at(int y, int x) { return samples[size_t(y) * width + x]; }
    uint16_t at(int y, int x) const { return samples[size_t(y) * width + x]; }
};

inline frame_headers record_for(int width, int height, int black, int bits = 14) {
    frame_headers hdr{};
    hdr.rawi.width = uint16_t(width);
    hdr.rawi.height = uint16_t(height);
    hdr.rawi.raw_info.black_level = black;
    hdr.rawi.raw_info.white_level = bits >= 1 && bits <= 16 ? (1 << bits) - 1 : 65535;
    hdr.rawi.raw_info.bits_per_pixel = bits;
    return hdr;
}

// "(y, x) a -> b" for every sample that differs, or "" when none does.
inline std::string differences(const std::vector<uint16_t>& before, const std::vector<uint16_t>& after, int width) {
    std::string out;
    for (size_t i = 0; i < before.size() && i < after.size(); i++)
        if (before[i] != after[i])
            out += "(" + std::to_string(i / width) + ", " + std::to_string(i % width) + ") " +
                   std::to_string(before[i]) + " -> " + std::to_string(after[i]) + "\n";
    return out;
}

inline uint64_t fnv1a(const std::vector<uint16_t>& v) {
    uint64_t h = 1469598103934665603ull;
    for (uint16_t s : v) {
        h = (h ^ (s & 0xFF)) * 1099511628211ull;
        h = (h ^ (s >> 8)) * 1099511628211ull;
    }
    return h;
}

// Hashes of what `run` leaves of `frame` with the pool held to 1 and 2 threads
// and then left free.
inline std::vector<uint64_t> hashes_at_thread_counts(const std::vector<uint16_t>& frame,
                                                     const std::function<void(std::vector<uint16_t>&)>& run) {
    std::vector<uint64_t> out;
    for (int threads : {1, 2, 0}) {
        std::vector<uint16_t> f = frame;
        if (threads) {
            corvex::frame_pool_thread_limit limit(threads);
            run(f);
        } else {
            run(f);
        }
        out.push_back(fnv1a(f));
    }
    return out;
}

}  // namespace corvex::test
