#pragma once
// What the menu-bar icon asks of a status-line sink to show its lines.
#include <string>
#include <vector>

namespace tavrix {

// A sink that composes its own status text.
class StatusTextSource {
public:
    virtual ~StatusTextSource() = default;
    virtual std::string get_status_text() const = 0;
};

// A sink that keeps the lines it received, in arrival order.
class KeptMessages {
public:
    virtual ~KeptMessages() = default;
    // A copy of the kept lines.
    virtual std::vector<std::string> messages() const = 0;
};

}  // namespace tavrix
