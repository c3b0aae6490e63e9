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

inline void putText(std::string& out, std::string_view text) {
    putRaw(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

inline std::string takeText(std::string_view bytes, std::size_t& at) {
    const std::uint32_t n = takeRaw<std::uint32_t>(bytes, at);
    if (bytes.size() - at < n) throw std::out_of_range("packed history ends early");
    std::string text(bytes.substr(at, n));
    at += n;
    return text;
}

}  // namespace tavrix::packedBytes
