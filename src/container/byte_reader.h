// Bounded little-endian reader over a byte span. Every parser reads container
// data through this one type so that a hostile size fails in one place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvex {

class byte_reader {
public:
    byte_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t size() const { return size_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
    bool ok() const { return ok_; }
    const uint8_t* data() const { return data_; }

    // True when n bytes are available at the current position; a failed check
    // latches the error state so a chain of reads can be tested once at the end.
    bool check(uint64_t n) {
        if (!ok_ || n > remaining()) { ok_ = false; return false; }
        return true;
    }
    void seek(size_t p) { if (p > size_) ok_ = false; else pos_ = p; }
    void skip(uint64_t n) { if (check(n)) pos_ += static_cast<size_t>(n); }

    uint8_t u8() { return check(1) ? data_[pos_++] : 0; }
    uint16_t u16() { uint16_t v = check(2) ? le16(data_ + pos_) : 0; if (ok_) pos_ += 2; return v; }
    uint32_t u32() { uint32_t v = check(4) ? le32(data_ + pos_) : 0; if (ok_) pos_ += 4; return v; }
    uint64_t u64() { uint64_t v = check(8) ? le64(data_ + pos_) : 0; if (ok_) pos_ += 8; return v; }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    void bytes(void* out, size_t n) {
        if (check(n)) { std::memcpy(out, data_ + pos_, n); pos_ += n; }
    }
    // A sub-reader over [offset, offset + n) of this span; empty and failed when out of range.
    byte_reader sub(uint64_t offset, uint64_t n) const {
        if (offset > size_ || n > size_ - offset) { byte_reader r(nullptr, 0); r.ok_ = false; return r; }
        return byte_reader(data_ + offset, static_cast<size_t>(n));
    }

    static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
    static uint32_t le32(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    static uint64_t le64(const uint8_t* p) {
        return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Little-endian stores into a byte array (index file, test clips).
inline void put_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_le32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i)); }
inline void put_le64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i)); }

}  // namespace corvex
