/*
 * Decodes a directory entry by fixed byte offsets, with the multi-byte numbers stored low byte
 * first. Each read goes through one checked accessor, so short input throws instead of reading
 * past the end. The deleted mark is tested before anything else, so the remaining bytes of a
 * deleted entry are not looked at and cannot make it fail.
 */
#include "files/FileFactory.h"

#include <stdexcept>

namespace tavrix {

namespace {

unsigned byteAt(std::string_view bytes, std::size_t i) {
    if (i >= bytes.size()) throw std::out_of_range("directory entry too short");
    return static_cast<unsigned char>(bytes[i]);
}

// The whitespace characters that the name loses, in the Latin-1 reading of its bytes.
bool isNameWhitespace(unsigned c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

// Writes a Latin-1 byte as UTF-8: 0xE4 becomes the two bytes 0xC3 0xA4, since 0xE4 >> 6 is 3 and
// 0xE4 & 0x3F is 0x24.
void appendLatin1(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::unique_ptr<DeviceFile> FileFactory::parseBytes(std::string_view fileBytes) const {
    if (byteAt(fileBytes, 0) == 0xE5) return std::make_unique<NoneFile>();
    auto name = _getName(fileBytes);
    const long long size = _getFileSize(fileBytes);
    const MeterTime created = _getCreationDay(fileBytes);
    const long long address = _getFileAddress(fileBytes);
    const bool folder = _isFolder(fileBytes);
    return std::make_unique<DeviceFile>(std::move(name), size, created, address, folder);
}

// The size decides whether the extension is joined: "DATA    TXT" gives "DATA.TXT" with a size of
// 5 and "DATA" with a size of 0.
std::string FileFactory::_getName(std::string_view fileBytes) const {
    std::string name;
    auto add = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const unsigned c = byteAt(fileBytes, i);
            if (!isNameWhitespace(c)) appendLatin1(name, c);
        }
    };
    add(0, 8);
    if (_getFileSize(fileBytes) != 0) {
        name += '.';
        add(8, 11);
    }
    return name;
}

long long FileFactory::_getFileSize(std::string_view b) const {
    return static_cast<long long>(byteAt(b, 28)) + 256LL * byteAt(b, 29) + 65536LL * byteAt(b, 30) +
           16777216LL * byteAt(b, 31);
}

// Bytes 0x21 0x58 at 16 and 17 make 0x5821: year 44 + 1980, month 1, day 1. Seconds are stored
// halved, so a decoded time has even seconds.
MeterTime FileFactory::_getCreationDay(std::string_view b) const {
    const unsigned date = byteAt(b, 16) + 256u * byteAt(b, 17);
    const unsigned time = byteAt(b, 14) + 256u * byteAt(b, 15);
    return makeMeterTime(static_cast<int>(((date >> 9) & 127u) + 1980), (date >> 5) & 15u, date & 31u,
                         (time >> 11) & 31u, (time >> 5) & 63u, (time & 31u) << 1);
}

// The number is split in the entry: its low half lies at 26 and its high half at 20.
long long FileFactory::_getFileAddress(std::string_view b) const {
    return static_cast<long long>(byteAt(b, 26)) + 256LL * byteAt(b, 27) + 65536LL * byteAt(b, 20) +
           16777216LL * byteAt(b, 21);
}

bool FileFactory::_isFolder(std::string_view b) const { return byteAt(b, 11) == 0x10; }

}  // namespace tavrix
