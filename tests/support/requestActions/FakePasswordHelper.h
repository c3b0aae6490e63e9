#pragma once
// A password store with the same interface that keeps the password in memory and never
// touches the file.
#include <string>

#include "requestActions/PasswordHelper.h"

namespace tavrix {

class FakePasswordHelper : public PasswordHelper {
public:
    // Starts with the factory default password.
    FakePasswordHelper();
    explicit FakePasswordHelper(std::string password);

    bool isPasswordValid(const std::string& password) override { return password == savedPassword; }
    void savePassword(const std::string& password) override { savedPassword = password; }

    std::string savedPassword;
};

}  // namespace tavrix
