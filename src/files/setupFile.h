#pragma once
// One meter setup file as clients and meters exchange it: the 32-byte file header followed by
// the meter's setup block. It keeps the bytes, their count and the setup's name; whether the
// setup suits a meter is the meter's own test.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

class setupFile {
public:
    // `bytes`: the whole file; no value (a download that gave nothing) throws
    // std::invalid_argument("Invalid bytes provided for setupFile"). A name that is not valid
    // UTF-8 throws std::invalid_argument with the decoder's text.
    explicit setupFile(std::optional<std::string> bytes);

    // The file exactly as given, header included.
    std::string content;
    std::size_t size = 0;
    // The bytes from offset 34 up to the first zero byte after it; empty when the file is
    // shorter or no zero byte follows.
    std::string name;

    // True when there is something to write.
    explicit operator bool() const { return !content.empty() && size > 0; }

    // Whether the name can go into a meter command: no ",", ";", "#" and no control character.
    bool hasValidName() const { return isValidName(name); }
    static bool isValidName(std::string_view name);
};

}  // namespace tavrix
