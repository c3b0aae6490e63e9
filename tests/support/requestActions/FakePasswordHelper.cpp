/*
 * Both constructors start with the saved password equal to the inherited default one; the second
 * replaces that default first.
 */
#include "support/requestActions/FakePasswordHelper.h"

namespace tavrix {

FakePasswordHelper::FakePasswordHelper() : savedPassword(defaultPassword) {}

FakePasswordHelper::FakePasswordHelper(std::string password) {
    defaultPassword = std::move(password);
    savedPassword = defaultPassword;
}

}  // namespace tavrix
