#include "support/lj92_encoder.h"

#include <algorithm>
#include <array>

namespace {

constexpr int kSymbols = 17;  // categories 0..16

int category(int32_t diff) {
    uint32_t magnitude = uint32_t(diff < 0 ? -diff : diff);
    int s = 0;
    while (magnitude) { s++; magnitude >>= 1; }
    return s;
}

uint32_t predict(int predictor, uint32_t ra, uint32_t rb, uint32_t rc) {
    switch (predictor) {
    case 0: return 0;
    case 1: return ra;
    case 2: return rb;
    case 3: return rc;
    case 4: return ra + rb - rc;
    case 5: return ra + uint32_t(int32_t(rb - rc) >> 1);
    case 6: return rb + uint32_t(int32_t(ra - rc) >> 1);
    default: return uint32_t(int32_t(ra + rb) >> 1);
    }
}

// Code lengths (at most 16) for the used categories, in the JPEG way: one
// reserved symbol keeps the all-ones code unused.
std::array<int, kSymbols> code_lengths(const std::array<uint64_t, kSymbols>& freq) {
    struct node { uint64_t weight; std::vector<int> members; };
    std::vector<node> nodes;
    std::array<int, kSymbols + 1> depth{};
    for (int i = 0; i < kSymbols; i++)
        if (freq[i]) nodes.push_back({freq[i], {i}});
    nodes.push_back({0, {kSymbols}});  // reserved, lighter than any real symbol
    while (nodes.size() > 1) {
        std::sort(nodes.begin(), nodes.end(), [](const node& a, const node& b) { return a.weight > b.weight; });
        node a = std::move(nodes.back()); nodes.pop_back();
        node b = std::move(nodes.back()); nodes.pop_back();
        for (int m : a.members) depth[m]++;
        for (int m : b.members) depth[m]++;
        a.members.insert(a.members.end(), b.members.begin(), b.members.end());
        nodes.push_back({a.weight + b.weight, std::move(a.members)});
    }
    // Count codes per length, squeeze them into 16 bits, drop the reserved code.
    std::array<int, 40> bits{};
    for (int i = 0; i <= kSymbols; i++)
        if (depth[i]) bits[depth[i]]++;
    for (int i = 39; i > 16; i--) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) j--;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    int longest = 16;
    while (bits[longest] == 0) longest--;
    bits[longest]--;
    // Most frequent categories get the shortest codes.
    std::vector<int> order;
    for (int i = 0; i < kSymbols; i++)
        if (freq[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq[a] > freq[b]; });
    std::array<int, kSymbols> lengths{};
    size_t next = 0;
    for (int len = 1; len <= 16; len++)
        for (int k = 0; k < bits[len]; k++) lengths[order[next++]] = len;
    return lengths;
}

struct bit_writer {
    std::vector<uint8_t>& out;
    uint64_t acc = 0;
    int count = 0;

    void put(uint32_t value, int n) {
        if (n == 0) return;
        acc = (acc << n) | (value & ((uint64_t(1) << n) - 1));
        count += n;
        while (count >= 8) {
            count -= 8;
            emit(uint8_t(acc >> count));
        }
        acc &= (uint64_t(1) << count) - 1;
    }
    void emit(uint8_t byte) {
        out.push_back(byte);
        if (byte == 0xFF) out.push_back(0x00);
    }
    void flush() {
        if (count > 0) put(0xFF, 8 - count);
    }
};

void put16(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

}  // namespace

std::vector<uint8_t> lj92_encode(const uint16_t* samples, int x, int y, int precision, int predictor) {
    if (x < 0 || x > 65535 || y < 0 || y > 65535 || precision < 1 || precision > 16 || predictor < 0 ||
        predictor > 7 || (!samples && x * y > 0))
        return {};
    const size_t total = size_t(x) * size_t(y);
    std::vector<int32_t> diffs(total);
    std::array<uint64_t, kSymbols> freq{};
    // Track the decoder's state exactly: its left neighbour is the full 32-bit sum,
    // the row above is 16-bit.
    uint32_t ra = 0;
    for (int row = 0; row < y; row++) {
        for (int col = 0; col < x; col++) {
            const size_t i = size_t(row) * x + col;
            uint32_t prediction;
            if (row == 0)
                prediction = col == 0 ? uint32_t(1) << (precision - 1) : ra;
            else if (col == 0)
                prediction = samples[i - x];
            else
                prediction = predict(predictor, ra, samples[i - x], samples[i - x - 1]);
            int64_t d = int64_t(samples[i]) - int32_t(prediction);
            // Only 16-bit data can miss by more than 65535: send the difference
            // modulo 2^16, which gives the same low 16 bits.
            if (d < -65535 || d > 65535) d = int16_t(uint16_t(uint32_t(d)));
            diffs[i] = int32_t(d);
            ra = prediction + uint32_t(diffs[i]);
            freq[category(diffs[i])]++;
        }
    }
    if (total == 0) freq[0] = 1;
    const std::array<int, kSymbols> lengths = code_lengths(freq);

    // Canonical codes in the order the table lists them: by length, then by category.
    std::array<uint32_t, kSymbols> codes{};
    std::array<uint8_t, 16> counts{};
    std::vector<uint8_t> values;
    uint32_t code = 0;
    for (int len = 1; len <= 16; len++) {
        for (int s = 0; s < kSymbols; s++) {
            if (lengths[s] != len) continue;
            codes[s] = code++;
            counts[len - 1]++;
            values.push_back(uint8_t(s));
        }
        code <<= 1;
    }

    std::vector<uint8_t> out = {0xFF, 0xD8};
    out.push_back(0xFF); out.push_back(0xC4);
    put16(out, unsigned(19 + values.size()));
    out.push_back(0x00);
    out.insert(out.end(), counts.begin(), counts.end());
    out.insert(out.end(), values.begin(), values.end());

    out.push_back(0xFF); out.push_back(0xC3);
    put16(out, 11);
    out.push_back(uint8_t(precision));
    put16(out, unsigned(y));
    put16(out, unsigned(x));
    out.push_back(1);     // one component
    out.push_back(1);     // its identifier
    out.push_back(0x11);  // sampling factors
    out.push_back(0);     // quantisation table (unused)

    out.push_back(0xFF); out.push_back(0xDA);
    put16(out, 8);
    out.push_back(1);     // one component in the scan
    out.push_back(1);     // its identifier
    out.push_back(0x00);  // Huffman table 0
    out.push_back(uint8_t(predictor));
    out.push_back(0);     // end of spectral selection (unused)
    out.push_back(0);     // no point transform

    bit_writer bw{out};
    for (int32_t d : diffs) {
        const int s = category(d);
        bw.put(codes[s], lengths[s]);
        // Negative values go out as the low bits of d - 1 (one's complement).
        if (s > 0) bw.put(uint32_t(d < 0 ? d - 1 : d), s);
    }
    bw.flush();
    out.push_back(0xFF); out.push_back(0xD9);
    return out;
}
