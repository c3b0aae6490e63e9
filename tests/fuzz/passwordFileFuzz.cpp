// The UI password file "password" as every login reads it: the input's first piece is the
// file's bytes, the second a password given at a login, the third a new password. A login
// passes exactly when the file holds the digest of what was given; a new password that passes
// the rules, once saved, is the one that logs in.
#include <filesystem>
#include <fstream>

#include "FuzzInput.h"
#include "requestActions/PasswordHelper.h"

namespace {

using namespace tavrix;
namespace fs = std::filesystem;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const fs::path folder = fuzz::freshFolder("password");
    const fs::path file = folder / "password";
    const std::string stored(input.piece());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(stored.data(), static_cast<std::streamsize>(stored.size()));
    }
    const std::string given(input.piece());
    const std::string fresh(input.piece());
    PasswordHelper passwords(file, "Default1");
    FUZZ_CHECK(passwords.isPasswordValid(given) == (stored == PasswordHelper::sha256Hex(given)));
    if (passwords.isValidNewPassword(fresh)) {
        passwords.savePassword(fresh);
        FUZZ_CHECK(passwords.isPasswordValid(fresh));
        FUZZ_CHECK(given == fresh || !passwords.isPasswordValid(given));
    }
    return 0;
}
