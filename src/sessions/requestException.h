#pragma once
// A request failed for a reason that the client is shown in so many words (the message).
#include <stdexcept>
#include <string>

namespace tavrix {

class requestException : public std::runtime_error {
public:
    explicit requestException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tavrix
