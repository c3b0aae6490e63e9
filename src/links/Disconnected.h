#pragma once
// The meter, or the link to it, is gone for good: retrying on the same link is pointless and
// whoever holds a session for that meter ends it. Raised without a message.
#include <stdexcept>

namespace tavrix {

class Disconnected : public std::runtime_error {
public:
    Disconnected() : std::runtime_error("") {}
};

}  // namespace tavrix
