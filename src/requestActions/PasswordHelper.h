#pragma once
// The UI password: the SHA-256 digest of the saved password in the file "password" of the
// data folder; while that file does not exist, the factory default password is the valid one.
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrix {

class PasswordHelper {
public:
    // The process's password file and factory default password.
    PasswordHelper();
    PasswordHelper(std::filesystem::path passwordPath, std::string defaultPassword);
    virtual ~PasswordHelper();

    // Whether `password` is the valid password now (the file is read at every check).
    // Throws when the file exists but cannot be read.
    virtual bool isPasswordValid(const std::string& password);
    // At least eight characters (code points) without a line feed (one final line feed is
    // allowed), with a decimal digit of any script, an ASCII lower-case and an ASCII
    // upper-case letter.
    virtual bool isValidNewPassword(const std::string& password);
    // Makes `password` the valid one: its digest replaces the file whole, readable by the
    // owner only. Throws when the file cannot be written; the old password then stays valid.
    virtual void savePassword(const std::string& password);
    // savePassword(defaultPassword).
    virtual void resetPassword();

    // The password file.
    const std::filesystem::path& path() const { return passwordPath; }

    // 64 lower-case hexadecimal digits of the SHA-256 digest of the bytes.
    static std::string sha256Hex(std::string_view bytes);

protected:
    std::filesystem::path passwordPath;
    std::string defaultPassword;
};

}  // namespace tavrix
