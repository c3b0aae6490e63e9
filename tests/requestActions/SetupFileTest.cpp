// The setup file holder: bytes, size, the name at offset 34 and the names a command can carry.
#include "files/setupFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/JsonText.h"

namespace tavrix {
namespace {

// A setup file whose bytes from offset 34 on are `tail`.
std::string withNameArea(const std::string& tail) { return std::string(34, 'h') + tail; }

TEST(SetupFile, NameIsTheTextFromOffset34ToTheFirstZeroByte) {
    struct Case {
        std::string bytes;
        std::string name;
        const char* what;
    };
    const std::vector<Case> cases{
        {std::string(34, 'h'), "", "34 bytes: nothing at offset 34"},
        {std::string(20, 'h'), "", "shorter still"},
        {withNameArea(std::string("\0SETUP\0", 7)), "", "a zero byte at offset 34"},
        {withNameArea("NOZERO-ANYWHERE"), "", "no zero byte after offset 34: no name, not the rest"},
        {withNameArea(std::string("ABCDEF\0XYZ\0", 11)), "ABCDEF", "up to the first zero byte"},
        {withNameArea(std::string("Gro\xc3\x9f\0", 6)), "Gro\xc3\x9f", "UTF-8 kept"},
        // The zero byte may lie beyond any field: the name runs to it.
        {withNameArea(std::string(40, 'N') + std::string(1, '\0')), std::string(40, 'N'), "long name"},
    };
    for (const auto& c : cases) {
        setupFile f(c.bytes);
        EXPECT_EQ(f.name, c.name) << c.what;
        EXPECT_EQ(f.content, c.bytes) << c.what;
        EXPECT_EQ(f.size, c.bytes.size()) << c.what;
        EXPECT_TRUE(static_cast<bool>(f)) << c.what;
    }
}

TEST(SetupFile, EmptyBytesMakeAFalseHolder) {
    setupFile f(std::string{});
    EXPECT_FALSE(static_cast<bool>(f));
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.name, "");
}

TEST(SetupFile, NoBytesAndBadNamesFailConstruction) {
    try {
        setupFile f(std::nullopt);
        ADD_FAILURE() << "built from nothing";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid bytes provided for setupFile");
    }
    try {
        setupFile f(withNameArea(std::string("AB\xff" "C\0", 5)));
        ADD_FAILURE() << "built with a name that is not UTF-8";
    } catch (const std::invalid_argument& e) {
        EXPECT_STRNE(e.what(), "Invalid bytes provided for setupFile");
    }
}

// The refusal of a name that is no UTF-8 reads as it did when the JSON writer judged it.
TEST(SetupFile, ANameThatIsNoUtf8IsRefusedWithTheWritersText) {
    const std::string names[] = {"AB\xff" "C", "\xc3", "ok\xe2\x82", "\xed\xa0\x80", "x\xe0\x80\x80", "\xc0\xaf"};
    for (const std::string& name : names) {
        std::string expected;
        try {
            (void)Json(name).dump();
        } catch (const Json::type_error& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty()) << testing::PrintToString(name);
        try {
            setupFile f(withNameArea(name + std::string(1, '\0')));
            ADD_FAILURE() << "built with " << testing::PrintToString(name);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(SetupFile, NamesThatCanGoIntoACommand) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases{
        {"SETTINGS", true},     {"", true},          {"Mess 1 (Halle)", true}, {"Gr\xc3\xbc" "n", true},
        {"A,B", false},         {"A;B", false},      {"#7", false},            {"A\tB", false},
        {"A\nB", false},        {"A\x7f", false},    {std::string("A\0B", 3), false},
        {"A\xc2\x85" "B", false},  // U+0085, a control character
        {"A\xc2\xa0" "B", true},   // U+00A0, a blank
    };
    for (const auto& c : cases) EXPECT_EQ(setupFile::isValidName(c.name), c.valid) << c.name;
    EXPECT_FALSE(setupFile(withNameArea(std::string("A;B\0", 4))).hasValidName());
}

}  // namespace
}  // namespace tavrix
