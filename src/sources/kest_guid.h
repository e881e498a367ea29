#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Tags that keep the three identifier kinds from being mixed up.
struct node_guid_t {};
struct session_guid_t {};
struct stream_guid_t {};

// A fixed-size identifier of N bytes, zero-filled by default.
template <size_t N, class Tag>
class kest_guid {
public:
    static constexpr size_t SIZE = N;

    kest_guid() : m_bytes{} {}
    // Copies at most N bytes of data; the rest stays zero.
    kest_guid(const void* data, size_t size) : m_bytes{} {
        std::memcpy(m_bytes, data, size < N ? size : N);
    }
    virtual ~kest_guid() = default;
    kest_guid(const kest_guid&) = default;
    kest_guid& operator=(const kest_guid&) = default;

    bool operator==(const kest_guid& other) const {
        return std::memcmp(m_bytes, other.m_bytes, N) == 0;
    }
    bool operator!=(const kest_guid& other) const { return !(*this == other); }

    // The characters up to the first zero byte, at most N of them.
    std::string to_string() const {
        const char* text = reinterpret_cast<const char*>(m_bytes);
        const void* nul = std::memchr(m_bytes, 0, N);
        size_t length = nul ? size_t(static_cast<const uint8_t*>(nul) - m_bytes) : N;
        return std::string(text, length);
    }

    const uint8_t* data() const { return m_bytes; }

private:
    uint8_t m_bytes[N];
};

using node_guid = kest_guid<128, node_guid_t>;
using session_guid = kest_guid<32, session_guid_t>;
using stream_guid = kest_guid<64, stream_guid_t>;
