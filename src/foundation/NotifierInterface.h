#pragma once
#include <string>

namespace tavrix {

// A sink for human-readable status lines (start-up progress, ports, update state).
class NotifierInterface {
public:
    virtual ~NotifierInterface() = default;
    virtual void showNotifier() {}
    virtual void addMessage(const std::string& m) = 0;
};

}  // namespace tavrix
