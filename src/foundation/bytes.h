#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Little-endian (and, below, big-endian) alignment-safe access to wire bytes.
// Every wire field of the library is read and written through these, never
// through a cast pointer.

inline uint16_t load_u16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u32le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_u64le(const uint8_t* p) {
    return uint64_t(load_u32le(p)) | (uint64_t(load_u32le(p + 4)) << 32);
}
inline void store_u16le(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void store_u32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64le(uint8_t* p, uint64_t v) {
    store_u32le(p, uint32_t(v));
    store_u32le(p + 4, uint32_t(v >> 32));
}

// Big-endian access, for formats that define their fields that way (MPEG-TS).
inline uint16_t load_u16be(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t load_u32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void store_u16be(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void store_u32be(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Sequential bounds-checked reader. A read past the end yields 0 and makes
// ok() false for good, so a decoder reads all its fields and checks once.
class ByteReader {
public:
    ByteReader(const void* data, size_t size)
        : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}

    uint8_t u8() { return take(1) ? m_data[m_pos - 1] : 0; }
    uint16_t u16() { return take(2) ? load_u16le(m_data + m_pos - 2) : 0; }
    uint32_t u32() { return take(4) ? load_u32le(m_data + m_pos - 4) : 0; }
    uint64_t u64() { return take(8) ? load_u64le(m_data + m_pos - 8) : 0; }
    int8_t s8() { return int8_t(u8()); }
    int16_t s16() { return int16_t(u16()); }
    int32_t s32() { return int32_t(u32()); }
    int64_t s64() { return int64_t(u64()); }
    double f64() {
        uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    float f32() {
        uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // Copies n bytes out; on failure the destination is zero-filled.
    void bytes(void* out, size_t n) {
        if (take(n))
            std::memcpy(out, m_data + m_pos - n, n);
        else
            std::memset(out, 0, n);
    }
    void skip(size_t n) { take(n); }
    // Pointer to the next n bytes, or null when fewer remain.
    const uint8_t* view(size_t n) { return take(n) ? m_data + m_pos - n : nullptr; }

    bool ok() const { return m_ok; }
    size_t offset() const { return m_pos; }
    size_t remaining() const { return m_ok ? m_size - m_pos : 0; }
    size_t size() const { return m_size; }

private:
    bool take(size_t n) {
        if (!m_ok || n > m_size - m_pos) {
            m_ok = false;
            return false;
        }
        m_pos += n;
        return true;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Sequential bounds-checked writer; a write past the end writes nothing and
// makes ok() false for good.
class ByteWriter {
public:
    ByteWriter(void* data, size_t size)
        : m_begin(static_cast<uint8_t*>(data)), m_cur(m_begin), m_end(m_begin + size) {}

    void u8(uint8_t v) {
        if (uint8_t* p = take(1)) *p = v;
    }
    void u16(uint16_t v) {
        if (uint8_t* p = take(2)) store_u16le(p, v);
    }
    void u32(uint32_t v) {
        if (uint8_t* p = take(4)) store_u32le(p, v);
    }
    void u64(uint64_t v) {
        if (uint8_t* p = take(8)) store_u64le(p, v);
    }
    void s8(int8_t v) { u8(uint8_t(v)); }
    void s16(int16_t v) { u16(uint16_t(v)); }
    void s32(int32_t v) { u32(uint32_t(v)); }
    void s64(int64_t v) { u64(uint64_t(v)); }
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void bytes(const void* src, size_t n) {
        if (uint8_t* p = take(n)) std::memcpy(p, src, n);
    }
    void zeros(size_t n) {
        if (uint8_t* p = take(n)) std::memset(p, 0, n);
    }

    bool ok() const { return m_ok; }
    size_t offset() const { return size_t(m_cur - m_begin); }
    size_t size() const { return size_t(m_end - m_begin); }

private:
    uint8_t* take(size_t n) {
        if (!m_ok || n > size_t(m_end - m_cur)) {
            m_ok = false;
            return nullptr;
        }
        uint8_t* p = m_cur;
        m_cur += n;
        return p;
    }

    uint8_t* m_begin;
    uint8_t* m_cur;
    uint8_t* m_end;
    bool m_ok = true;
};
