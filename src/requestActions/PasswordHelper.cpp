/*
 * Checks, vets and replaces the UI password. The file holds a hexadecimal digest, so a check
 * hashes the candidate and compares the two texts, and a save writes that same form. Vetting
 * stands apart: savePassword does not call isValidNewPassword, so a caller that wants the rules
 * kept has to ask first, and resetPassword stores the default without vetting it.
 */
#include "requestActions/PasswordHelper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "UserInterface/requests/Utf8Text.h"
#include "foundation/AtomicFile.h"
#include "foundation/Constants.h"
#include "foundation/FileText.h"

namespace tavrix {
namespace {

// The first code point (the digit zero) of every run of ten decimal digits (Unicode 14).
constexpr char32_t decimalDigitZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

bool isDecimalDigit(char32_t c) {
    // The table is sorted, which upper_bound needs; the entry before its result is the last zero
    // not above c. For U+0665 that is 0x660, and the difference 5 makes it a digit; for U+003A it
    // is 0x30, and the difference 10 does not.
    auto next = std::upper_bound(std::begin(decimalDigitZeros), std::end(decimalDigitZeros), c);
    return next != std::begin(decimalDigitZeros) && c - *(next - 1) < 10;
}

}  // namespace

PasswordHelper::PasswordHelper()
    : PasswordHelper(constants().passwordPath, constants().defaultPassword) {}

PasswordHelper::PasswordHelper(std::filesystem::path passwordPath, std::string defaultPassword)
    : passwordPath(std::move(passwordPath)), defaultPassword(std::move(defaultPassword)) {}

PasswordHelper::~PasswordHelper() = default;

std::string PasswordHelper::sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xAF gives "af". The 32 bytes of the digest so
        // give 64 digits.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

bool PasswordHelper::isPasswordValid(const std::string& password) {
    // This form of exists throws when the state of the path cannot be determined, so such a
    // failure does not let the default password in.
    if (!std::filesystem::exists(passwordPath)) return password == defaultPassword;
    // A file that cannot be read (a folder in its place, no access) is a failure, not a
    // wrong password.
    return readWholeFile(passwordPath) == sha256Hex(password);
}

bool PasswordHelper::isValidNewPassword(const std::string& password) {
    auto text = decodeUtf8(password);
    if (!text) return false;
    // One final line feed is dropped before counting: "Abcdefg1" with one passes with eight code
    // points, "Abcdef1" with one is left with seven and fails. A second line feed stays in the
    // text and is refused below.
    if (!text->empty() && text->back() == U'\n') text->pop_back();
    if (text->size() < 8 || text->find(U'\n') != std::u32string::npos) return false;
    bool digit = false, lower = false, upper = false;
    for (char32_t c : *text) {
        digit = digit || isDecimalDigit(c);
        lower = lower || (c >= U'a' && c <= U'z');
        upper = upper || (c >= U'A' && c <= U'Z');
    }
    return digit && lower && upper;
}

void PasswordHelper::savePassword(const std::string& password) {
    AtomicFile::write(passwordPath, sha256Hex(password),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void PasswordHelper::resetPassword() { savePassword(defaultPassword); }

}  // namespace tavrix
