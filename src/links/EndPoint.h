#pragma once
// A USB endpoint pair as the USB link sees it: raw bytes out, raw bytes in, no framing.
// Without a time-out each kind uses its own default.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

class EndPoint {
public:
    virtual ~EndPoint() = default;

    virtual void write(std::string_view data, std::optional<int> timeout = std::nullopt) = 0;
    virtual std::string read(int size, std::optional<int> timeout = std::nullopt) = 0;
    // The chunk size of endpoints that have one of their own (the Windows library's); none
    // for the others, whose links use 64.
    virtual std::optional<int> get_buffer_size() const { return std::nullopt; }
};

}  // namespace tavrix
