// Decoder for the subset of lossless (SOF3) JPEG that compressed frames use: one
// frame header, one Huffman table shared by every component, one scan, predictors
// 0 to 7, samples of up to 16 bits, X samples per line.
#include "container/lossless_jpeg.h"

#include <cstdlib>
#include <utility>

struct lj92_decoder {
    const uint8_t* stream;
    int32_t length;
    int32_t scan_start;
    int32_t pos;
    int32_t x;
    int32_t y;
    int32_t p;
    uint16_t* table;  // 2^m entries of (category << 8) | code length
    int32_t m;
    int32_t bit_count;
    uint32_t bit_buffer;
    uint16_t* output;
    uint16_t* row_cache;  // 2 * x samples: current row, previous row
};

namespace {

// A tiny stream can claim a huge image; beyond this the caller's buffer is refused.
constexpr int64_t kMaxOutputBytes = int64_t(1) << 30;

bool inside(const lj92_decoder* d, int64_t pos, int64_t n) { return pos >= 0 && pos + n <= d->length; }

unsigned be16_at(const lj92_decoder* d, int64_t pos) {
    return (unsigned(d->stream[pos]) << 8) | d->stream[pos + 1];
}

// Positions past the stream only ever fail the next bounds check; clamping keeps
// them in the i32 fields without changing any outcome.
int32_t clamp_pos(const lj92_decoder* d, int64_t pos) {
    return pos > d->length ? d->length : int32_t(pos);
}

int find_marker(lj92_decoder* d, int* code) {
    int64_t pos = d->pos;
    const int64_t len = d->length;
    while (pos < len - 1 && d->stream[pos] != 0xFF) pos++;
    // The code byte must exist and a segment must follow it.
    if (pos + 2 >= len) return LJ92_CORRUPT;
    *code = d->stream[pos + 1];
    d->pos = int32_t(pos + 2);
    return LJ92_OK;
}

// Reads the DHT segment at the read position without moving it.
int read_huffman_table(lj92_decoder* d) {
    const int64_t pos = d->pos;
    if (!inside(d, pos, 2)) return LJ92_CORRUPT;
    const int64_t end = pos + be16_at(d, pos);
    if (end >= d->length) return LJ92_CORRUPT;
    // Counts follow the class-and-identifier byte.
    if (!inside(d, pos + 3, 16)) return LJ92_CORRUPT;
    const uint8_t* counts = d->stream + pos + 3;
    int m = 0;
    for (int j = 1; j <= 16; j++)
        if (counts[j - 1] != 0) m = j;

    auto* table = static_cast<uint16_t*>(std::calloc(size_t(1) << m, sizeof(uint16_t)));
    if (!table) return LJ92_NO_MEMORY;
    std::free(d->table);
    d->table = table;
    d->m = m;

    const uint32_t size = uint32_t(1) << m;
    uint32_t next = 0;
    int64_t value_pos = pos + 19;
    for (int j = 1; j <= m; j++) {
        for (int k = 0; k < counts[j - 1]; k++) {
            // Over-subscribed counts: what does not fit is never taken.
            if (next >= size) return LJ92_OK;
            if (value_pos >= end) return LJ92_CORRUPT;
            const unsigned value = d->stream[value_pos++];
            if (value > 16) return LJ92_CORRUPT;
            const uint16_t entry = uint16_t((value << 8) | unsigned(j));
            const uint32_t span = size >> j;
            for (uint32_t i = 0; i < span; i++) table[next + i] = entry;
            next += span;
        }
    }
    return LJ92_OK;
}

int read_headers(lj92_decoder* d) {
    int code = 0;
    if (int rc = find_marker(d, &code)) return rc;
    if (code != 0xD8) return LJ92_CORRUPT;
    for (;;) {
        if (int rc = find_marker(d, &code)) return rc;
        const int64_t pos = d->pos;
        switch (code) {
        case 0xC4:
            if (int rc = read_huffman_table(d)) return rc;
            break;
        case 0xC3:
            if (pos + 6 >= d->length) return LJ92_CORRUPT;
            d->p = d->stream[pos + 2];
            d->y = int32_t(be16_at(d, pos + 3));
            d->x = int32_t(be16_at(d, pos + 5));
            d->pos = clamp_pos(d, pos + be16_at(d, pos));
            break;
        case 0xDA:
            d->scan_start = int32_t(pos);
            return LJ92_OK;
        case 0xD9:
            return LJ92_OK;
        default:
            if (!inside(d, pos, 2)) return LJ92_CORRUPT;
            if (pos + be16_at(d, pos) >= d->length) return LJ92_CORRUPT;
            d->pos = int32_t(pos + be16_at(d, pos));
            break;
        }
    }
}

void release(lj92_decoder* d) {
    std::free(d->table);
    std::free(d->row_cache);
    std::free(d);
}

// Two bytes per refill; a 0xFF takes its stuffed zero in the same step. At most
// 31 unconsumed bits are ever held.
struct bit_reader {
    const uint8_t* stream;
    int64_t length;
    int64_t pos;
    uint32_t buffer;
    int count;

    [[gnu::always_inline]] inline void refill(int need) {
        while (count < need) {
            unsigned b0, b1;
            if (pos + 1 < length) {
                b0 = stream[pos];
                b1 = stream[pos + 1];
            } else {
                b0 = pos < length ? stream[pos] : 0;
                b1 = 0;
            }
            buffer = (buffer << 16) | (b0 << 8) | b1;
            count += 16;
            pos += 2;
            if (b0 == 0xFF) {
                buffer >>= 8;
                count -= 8;
            } else if (b1 == 0xFF) {
                pos += 1;
            }
        }
    }

    // Bits above the count are stale and masked off when read, which keeps the
    // clearing off the decode's dependency chain; `cleared` gives the tidy value.
    [[gnu::always_inline]] inline uint32_t take(int n) {
        count -= n;
        return (buffer >> count) & ((uint32_t(1) << n) - 1);
    }
    uint32_t cleared() const { return buffer & ((uint32_t(1) << count) - 1); }

    [[gnu::always_inline]] inline uint32_t difference(const uint16_t* table, int m, uint32_t index_mask) {
        refill(m);
        const uint16_t entry = table[(buffer >> (count - m)) & index_mask];
        count -= entry & 0xFF;
        const int s = entry >> 8;
        if (s == 0) return 0;
        refill(s);
        const uint32_t v = take(s);
        // Negative differences (top bit clear) are sent as the one's complement of
        // their magnitude: v - 2^s + 1. Branch-free, as the sign is a coin toss.
        const uint32_t negative = ((v >> (s - 1)) & 1) ^ 1;
        return v - (((uint32_t(1) << s) - 1) & (0 - negative));
    }
};

// Arithmetic is unsigned (wrapping); the shifts act on the signed 32-bit value.
template <int Predictor>
inline uint32_t predict(uint32_t ra, uint32_t rb, uint32_t rc) {
    if constexpr (Predictor == 0) return 0;
    if constexpr (Predictor == 1) return ra;
    if constexpr (Predictor == 2) return rb;
    if constexpr (Predictor == 3) return rc;
    if constexpr (Predictor == 4) return ra + rb - rc;
    if constexpr (Predictor == 5) return ra + uint32_t(int32_t(rb - rc) >> 1);
    if constexpr (Predictor == 6) return rb + uint32_t(int32_t(ra - rc) >> 1);
    if constexpr (Predictor == 7) return uint32_t(int32_t(ra + rb) >> 1);
}

struct scan_state {
    lj92_row_sink sink;  // null: samples go to `out` in stream order
    void* sink_context;
    bit_reader bits;
    const uint16_t* table;
    int m;
    uint32_t index_mask;
    int64_t x;
    int64_t y;
    uint32_t first;  // 2^(P-1)
    uint16_t* out;
    uint16_t* cur;
    uint16_t* prev;
};

// The decode loop takes the bit reader as a local of its caller, so that after
// inlining its fields live in registers rather than in the scan state.
//
// Every predictor but 6 stops after any sample once the read position is two
// bytes past the end. Predictor 6 walks whole rows without a per-sample check:
// its first row fails at once when the data runs out, later rows stop after
// their first sample or after the whole row.
template <int Predictor, bool ToSink>
[[gnu::always_inline]] inline int64_t scan_rows(const scan_state& s, bit_reader& bits, bool* failed) {
    constexpr bool whole_rows = Predictor == 6;
    uint16_t* out = s.out;
    // Handed to the sink, each row is written once, from the row cache.
    auto put = [&](int64_t at, uint16_t v) {
        if constexpr (!ToSink) out[at] = v;
    };
    const int64_t stop = whole_rows ? bits.length : bits.length + 2;
    const int64_t x = s.x;
    const uint16_t* table = s.table;
    const int m = s.m;
    const uint32_t index_mask = s.index_mask;
    uint16_t* cur = s.cur;
    uint16_t* prev = s.prev;
    int64_t done = 0;
    uint32_t ra = s.first;
    // A scan that stops right after a row's last sample has still completed it.
    auto stop_at = [&](int64_t row) {
        if constexpr (ToSink) {
            if (done == (row + 1) * x) s.sink(s.sink_context, row, cur);
        }
        return done;
    };
    for (int64_t col = 0; col < x; col++) {
        ra = ra + bits.difference(table, m, index_mask);
        put(done++, cur[col] = uint16_t(ra));
        if (bits.pos >= stop) {
            if constexpr (whole_rows) *failed = true;
            return stop_at(0);
        }
    }
    if constexpr (ToSink) s.sink(s.sink_context, 0, cur);
    std::swap(cur, prev);
    for (int64_t row = 1; row < s.y; row++) {
        ra = prev[0] + bits.difference(table, m, index_mask);
        put(done++, cur[0] = uint16_t(ra));
        if (bits.pos >= stop) return stop_at(row);
        for (int64_t col = 1; col < x; col++) {
            ra = predict<Predictor>(ra, prev[col], prev[col - 1]) + bits.difference(table, m, index_mask);
            put(done++, cur[col] = uint16_t(ra));
            if constexpr (!whole_rows) {
                if (bits.pos >= stop) return stop_at(row);
            }
        }
        if constexpr (whole_rows) {
            if (bits.pos >= stop) return stop_at(row);
        }
        if constexpr (ToSink) s.sink(s.sink_context, row, cur);
        std::swap(cur, prev);
    }
    return done;
}

template <int Predictor>
int64_t decode_scan(scan_state& s, bool* failed) {
    bit_reader bits = s.bits;
    const int64_t done = s.sink ? scan_rows<Predictor, true>(s, bits, failed) : scan_rows<Predictor, false>(s, bits, failed);
    s.bits = bits;
    return done;
}

}  // namespace

int lj92_decoder_open(lj92_decoder** decoder, const uint8_t* stream, int length, int* x, int* y, int* p) {
    if (decoder) *decoder = nullptr;
    auto* d = static_cast<lj92_decoder*>(std::calloc(1, sizeof(lj92_decoder)));
    if (!d) return LJ92_NO_MEMORY;
    d->stream = stream;
    d->length = stream ? length : 0;

    int rc = read_headers(d);
    if (rc == LJ92_OK && d->x <= 0) rc = LJ92_CORRUPT;
    if (rc == LJ92_OK && (d->p < 1 || d->p > 16)) rc = LJ92_CORRUPT;
    if (rc == LJ92_OK && int64_t(d->x) * d->y * 2 > kMaxOutputBytes) rc = LJ92_CORRUPT;
    if (rc == LJ92_OK) {
        d->row_cache = static_cast<uint16_t*>(std::calloc(size_t(2) * size_t(d->x), sizeof(uint16_t)));
        if (!d->row_cache) rc = LJ92_NO_MEMORY;
    }
    if (rc != LJ92_OK || !decoder) {
        release(d);
        return rc != LJ92_OK ? rc : LJ92_NO_DECODER;
    }
    *decoder = d;
    if (x) *x = d->x;
    if (y) *y = d->y;
    if (p) *p = d->p;
    return LJ92_OK;
}

namespace {

int decode_scan_to(lj92_decoder* d, uint16_t* output, lj92_row_sink sink, void* context) {
    if (!d) return LJ92_NO_DECODER;
    const int64_t ss = d->scan_start;
    if (!inside(d, ss, 3)) return LJ92_CORRUPT;
    const int64_t ls = be16_at(d, ss);
    const int64_t ns = d->stream[ss + 2];
    if (!inside(d, ss + 3 + 2 * ns, 1)) return LJ92_CORRUPT;
    const int predictor = d->stream[ss + 3 + 2 * ns];
    if (predictor > 7) return LJ92_CORRUPT;
    const int64_t total = int64_t(d->x) * d->y;
    // Samples cannot be decoded without a table; they must not "succeed" as zeros.
    if (total > 0 && !d->table) return LJ92_CORRUPT;

    d->output = output;
    scan_state s;
    s.sink = sink;
    s.sink_context = context;
    s.bits = bit_reader{d->stream, d->length, ss + ls, 0, 0};
    s.table = d->table;
    s.m = d->m;
    s.index_mask = (uint32_t(1) << d->m) - 1;
    s.x = d->x;
    s.y = d->y;
    s.first = uint32_t(1) << (d->p - 1);
    s.out = output;
    s.cur = d->row_cache;
    s.prev = d->row_cache + d->x;

    int64_t done = 0;
    bool failed = false;
    if (total > 0) {
        switch (predictor) {
        case 0: done = decode_scan<0>(s, &failed); break;
        case 1: done = decode_scan<1>(s, &failed); break;
        case 2: done = decode_scan<2>(s, &failed); break;
        case 3: done = decode_scan<3>(s, &failed); break;
        case 4: done = decode_scan<4>(s, &failed); break;
        case 5: done = decode_scan<5>(s, &failed); break;
        case 6: done = decode_scan<6>(s, &failed); break;
        default: done = decode_scan<7>(s, &failed); break;
        }
    }
    d->pos = clamp_pos(d, s.bits.pos);
    d->bit_count = s.bits.count;
    d->bit_buffer = s.bits.cleared();
    return !failed && done == total ? LJ92_OK : LJ92_CORRUPT;
}

}  // namespace

int lj92_decode_scan(lj92_decoder* d, uint16_t* output) { return decode_scan_to(d, output, nullptr, nullptr); }

int lj92_decode_scan_rows(lj92_decoder* d, lj92_row_sink sink, void* context) {
    if (!sink) return LJ92_NO_DECODER;
    return decode_scan_to(d, nullptr, sink, context);
}

void lj92_decoder_close(lj92_decoder* d) {
    if (d) release(d);
}
