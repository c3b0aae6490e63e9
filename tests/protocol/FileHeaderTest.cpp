// The meters' 32-byte file header and the fields of a setup file.
#include <gtest/gtest.h>

#include "protocol/FileHeader.h"

namespace tavrix::test {
namespace {

// The expected header adds up as 6 letters, 6 bytes and 20 zero bytes, which gives the 32 checked
// below.
TEST(FileHeaderTest, HeaderBytes) {
    // The explicit length 6 is needed because the literal holds zero bytes; without it the string
    // would stop after \x1A.
    const std::string expected = std::string("Korlip") + std::string("\x1A\x00\x20\x00\x31\x00", 6) + std::string(20, '\0');
    EXPECT_EQ(FileHeader::bytes(), expected);
    EXPECT_EQ(FileHeader::bytes().size(), 32u);
}

std::string setupFile(const std::string& nameArea, int typeCode = 677) {
    std::string file = FileHeader::bytes() + std::string(2, 'x') + nameArea;
    // Padding to 70 bytes makes offsets 64 and 65 exist. The name area starts at 34, so beyond 30
    // bytes it would be overwritten by the type code.
    file.resize(std::max<std::size_t>(file.size(), 70), '\0');
    // Low byte first: 677 is 0x02A5, so 0xA5 goes to 64 and 0x02 to 65.
    file[64] = static_cast<char>(typeCode & 0xFF);
    file[65] = static_cast<char>(typeCode >> 8);
    return file;
}

TEST(FileHeaderTest, SetupName) {
    struct Case {
        std::string file;
        std::string name;
    };
    std::string unterminated = FileHeader::bytes() + "xxNAME";
    for (const auto& c : {Case{setupFile(std::string("ROOM1\0junk", 10)), "ROOM1"},
                          Case{setupFile(std::string("\0ROOM1", 6)), ""},
                          Case{unterminated, ""},
                          Case{std::string(30, 'x'), ""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileHeader::setupName(c.file), c.name);
    }
}

TEST(FileHeaderTest, SetupTypeCode) {
    EXPECT_EQ(FileHeader::setupTypeCode(setupFile(std::string("A\0", 2), 677)), 677);
    EXPECT_EQ(FileHeader::setupTypeCode(setupFile(std::string("A\0", 2), 6797)), 6797);
    // With 65 bytes, offset 64 exists but 65 does not.
    EXPECT_EQ(FileHeader::setupTypeCode(std::string(65, 'x')), std::nullopt);
}

}  // namespace
}  // namespace tavrix::test
