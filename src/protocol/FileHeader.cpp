/*
 * Builds the fixed file header and reads two fields out of setup files, checking sizes before
 * access.
 */
#include "protocol/FileHeader.h"

namespace tavrix {

std::string FileHeader::bytes() {
    std::string header = "Korlip";
    for (int field : {26, 32, 49}) {
        header += static_cast<char>(field & 0xFF);
        header += static_cast<char>((field >> 8) & 0xFF);
    }
    // Six letters and three two-byte numbers make 12 bytes; this adds the other 20.
    header.resize(size, '\0');
    return header;
}

std::string FileHeader::setupName(std::string_view setupFile) {
    if (setupFile.size() <= setupNameOffset) return {};
    std::size_t end = setupFile.find('\0', setupNameOffset);
    if (end == std::string_view::npos) return {};
    return std::string(setupFile.substr(setupNameOffset, end - setupNameOffset));
}

std::optional<int> FileHeader::setupTypeCode(std::string_view setupFile) {
    if (setupFile.size() < setupTypeCodeOffset + 2) return std::nullopt;
    // Unsigned, because a plain char above 127 could turn negative and spoil the sum: 0x90 0x01
    // gives 144 + 256 = 400.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(setupFile[i]); };
    return byte(setupTypeCodeOffset) + 256 * byte(setupTypeCodeOffset + 1);
}

}  // namespace tavrix
