#pragma once
// Numbers and texts appended to a byte string and read back in order: the packed form of a
// departed meter's history, which only this process writes and reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrix::packedBytes {

template <class T>
void putRaw(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The value at bytes[at]; at moves past it. std::out_of_range when the bytes end early.
template <class T>
T takeRaw(std::string_view bytes, std::size_t& at) {
    if (bytes.size() - std::min(at, bytes.size()) < sizeof(T)) throw std::out_of_range("packed history ends early");
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

// A count in as few bytes as it needs, seven bits a byte, the high bit set on all but the
// last: most counts of a departed meter (its few seconds, short names) take one byte.
inline void putCount(std::string& out, std::uint32_t n) {
    for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    out += static_cast<char>(n);
}

inline std::uint32_t takeCount(std::string_view bytes, std::size_t& at) {
    std::uint32_t n = 0;
    for (int shift = 0; shift < 32; shift += 7) {
        if (at >= bytes.size()) throw std::out_of_range("packed history ends early");
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        n |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return n;
    }
    throw std::out_of_range("packed history is damaged");
}

inline void putText(std::string& out, std::string_view text) {
    putCount(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

inline std::string takeText(std::string_view bytes, std::size_t& at) {
    const std::uint32_t n = takeCount(bytes, at);
    if (bytes.size() - at < n) throw std::out_of_range("packed history ends early");
    std::string text(bytes.substr(at, n));
    at += n;
    return text;
}

}  // namespace tavrix::packedBytes
