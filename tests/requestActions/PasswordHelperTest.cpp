/*
 * Checks that a password is kept as a digest in a single file, that the factory password counts
 * while that file does not exist, and which new passwords are acceptable. The fixture starts with
 * an empty folder, so a test decides through savePassword, resetPassword or a direct write what
 * isPasswordValid will find there. The password rule is a table that needs no file. At the end the
 * in-memory fake goes through the same save, check and reset steps as the real store.
 */
#include "requestActions/PasswordHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/requestActions/FakePasswordHelper.h"
#include "support/TestFolder.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

const std::string factory = "Fact0ryPw9";

class PasswordHelperTest : public ::testing::Test {
protected:
    // The order matters: `file` is made from `folder`, and `store` from `file`.
    test::TestFolder folder;
    fs::path file = folder / "password";
    PasswordHelper store{file, factory};
};

TEST_F(PasswordHelperTest, WithoutAFileOnlyTheExactFactoryPasswordIsValid) {
    EXPECT_TRUE(store.isPasswordValid(factory));
    // The comparison neither ignores case nor trims blanks, and an empty password is wrong like
    // any other.
    for (const std::string& other : {std::string("fact0rypw9"), " " + factory, factory + " ", std::string()})
        EXPECT_FALSE(store.isPasswordValid(other)) << "'" << other << "'";
    // Checking a password must not create the file, since its mere existence ends the validity of
    // the factory password.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(PasswordHelperTest, ASavedPasswordIsKeptAsItsDigestReadableByTheOwnerOnly) {
    store.savePassword("New Secret 1");
    std::string content = test::readFile(file);
    EXPECT_EQ(content, PasswordHelper::sha256Hex("New Secret 1"));
    // SHA-256 has 32 bytes, written as two lower-case hex digits each, with no line end after
    // them.
    EXPECT_EQ(content.size(), 64u);
    EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(store.isPasswordValid("New Secret 1"));
    EXPECT_FALSE(store.isPasswordValid(factory));
    // The second instance has a different default, which plays no part once the file exists.
    EXPECT_TRUE(PasswordHelper(file, "another default").isPasswordValid("New Secret 1")) << "every instance shares the file";
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename(), "password") << "no temporary file is left behind";
}

TEST_F(PasswordHelperTest, TheDigestIsSha256OfTheUtf8Bytes) {
    EXPECT_EQ(PasswordHelper::sha256Hex(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
    EXPECT_EQ(PasswordHelper::sha256Hex("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    // The two spellings look alike but differ in bytes, C3 A9 against 65 CC 81, and so in their
    // digests. Passwords are not normalised before hashing.
    store.savePassword("caf\xC3\xA9");                 // e with acute accent, one code point
    EXPECT_TRUE(store.isPasswordValid("caf\xC3\xA9"));
    EXPECT_FALSE(store.isPasswordValid("cafe\xCC\x81"));  // the same look, decomposed
}

TEST_F(PasswordHelperTest, AFileOfAnyOtherFormMakesEveryPasswordInvalid) {
    const std::string digest = PasswordHelper::sha256Hex(factory);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A damaged file does not bring the factory password back. Even its correct digest is rejected
    // when a line feed follows it or its letters are upper case.
    for (const std::string& content : {std::string(), digest + "\n", upper}) {
        SCOPED_TRACE(content);
        test::writeFile(file, content);
        EXPECT_FALSE(store.isPasswordValid(factory));
    }
}

TEST_F(PasswordHelperTest, AnUnreadablePasswordFileIsAFailureNotAWrongPassword) {
    fs::create_directory(file);  // a folder where the file belongs
    // An exception, not false, lets a caller tell a storage problem from a wrong password.
    EXPECT_THROW(store.isPasswordValid(factory), std::exception);
}

TEST_F(PasswordHelperTest, ResetMakesTheFactoryPasswordValidThroughTheFile) {
    store.savePassword("Other1234");
    // Reset writes the factory password's digest instead of removing the file, so the file exists
    // afterwards.
    store.resetPassword();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(test::readFile(file), PasswordHelper::sha256Hex(factory));
    EXPECT_TRUE(store.isPasswordValid(factory));
}

TEST_F(PasswordHelperTest, AFolderThatCannotBeWrittenKeepsTheOldPassword) {
    // The parent folder does not exist and saving does not create it. As no file comes into being,
    // the factory password stays valid.
    PasswordHelper nowhere(folder / "missing" / "password", factory);
    EXPECT_THROW(nowhere.savePassword("Whatever12"), std::exception);
    EXPECT_TRUE(nowhere.isPasswordValid(factory));
}

TEST(PasswordRule, NewPasswords) {
    PasswordHelper rule("/nonexistent/password", "x");
    struct Case {
        std::string password;
        bool valid;
    };
    // At least eight characters, counted as code points, with an ASCII capital, an ASCII small
    // letter and a decimal digit of any script. Four accented letters plus "Ab1" are 4 × 2 + 3 =
    // 11 bytes but 7 characters, hence too short. Some literals are split because a hex escape
    // takes in every hex digit after it: "\x84" followed directly by "b" would be read as one
    // longer number.
    const Case cases[] = {
        {"Abcdefg1", true},
        {"Abcdef1", false},             // seven characters
        {"Abcdefgh", false},            // no digit
        {"abcdefg1", false},            // no upper-case letter
        {"ABCDEFG1", false},            // no lower-case letter
        {"A b,c.1!", true},             // blanks and punctuation count
        {"\xC3\x84" "bcdefg1", false},  // the only capital is not ASCII
        {"Abcdefg\xD9\xA3", true},      // Arabic-Indic digit three
        {"Abcdefg\xEF\xBC\x91", true},  // fullwidth digit one
        {"Abcdefg\xC2\xB2", false},     // superscript two is no decimal digit
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "Ab1", false},  // seven characters, eleven bytes
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "Ab1x", true},
        {"Abcdefg1\n", true},           // one final line feed
        {"Abcdefg1\n\n", false},
        {"\nAbcdefg1", false},
        {"Abcd\nefg1", false},
        {"Abcd\refg1", true},           // a carriage return is an ordinary character
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rule.isValidNewPassword(c.password), c.valid) << "'" << c.password << "'";
}

TEST(FakePasswordHelper, KeepsThePasswordInMemory) {
    test::TestFolder folder;
    FakePasswordHelper fake("Given123");
    EXPECT_TRUE(fake.isPasswordValid("Given123"));
    fake.savePassword("Other123");
    EXPECT_TRUE(fake.isPasswordValid("Other123"));
    EXPECT_FALSE(fake.isPasswordValid("Given123"));
    // Goes back to the password given at construction, the fake's counterpart to the factory
    // password.
    fake.resetPassword();
    EXPECT_TRUE(fake.isPasswordValid("Given123"));
    EXPECT_TRUE(fake.isValidNewPassword("Abcdefg1"));
}

}  // namespace
}  // namespace tavrix
