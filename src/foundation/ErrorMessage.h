#pragma once
// The text of a caught error, as log lines show it.
#include <exception>
#include <string>

namespace tavrix {

// What `e` says; `unknown` for an error that is no std::exception.
std::string errorMessage(const std::exception_ptr& e, const char* unknown = "unknown error");

}  // namespace tavrix
