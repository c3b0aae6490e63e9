#pragma once
// The meters' 32-byte file header, and the fields of a setup file (".KXT": header followed by
// the setup bytes) that other parts read.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

class FileHeader {
public:
    static constexpr std::size_t size = 32;
    // Offset of the setup's name in a setup file, and of its type code.
    static constexpr std::size_t setupNameOffset = 34;
    static constexpr std::size_t setupTypeCodeOffset = 64;

    // "Korlip", 26, 32 and 49 as 16-bit little-endian numbers, then twenty zero bytes.
    static std::string bytes();

    // The setup's name: the bytes from offset 34 up to the first zero byte after it; empty when
    // no zero byte follows or the file is shorter. Raw bytes, not checked as UTF-8.
    static std::string setupName(std::string_view setupFile);
    // The meter type the setup is made for (16-bit little-endian at offset 64); no value when
    // the file is too short to hold it.
    static std::optional<int> setupTypeCode(std::string_view setupFile);
};

}  // namespace tavrix
