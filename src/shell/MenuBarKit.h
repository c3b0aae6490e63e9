#pragma once
// The macOS menu-bar application kit: one application with a name, an icon and a menu, its
// event loop with the kit's own "Quit" entry, user notifications and alerts.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrix {

class MenuBarKit {
public:
    // An entry without a title is a separator.
    struct Entry {
        std::string title;
        std::function<void()> action;
    };

    virtual ~MenuBarKit() = default;
    // No title: the menu bar shows the icon alone.
    virtual void setup(const std::string& name, const std::optional<std::string>& title,
                       const std::string& iconPath) = 0;
    virtual void setMenu(std::vector<Entry> menu) = 0;
    // The application's event loop; returns when the application has quit.
    virtual void run() = 0;
    // Asks the application to quit; from any thread.
    virtual void quit() = 0;
    virtual void notification(const std::string& title, const std::string& subtitle,
                              const std::string& message) = 0;
    virtual void alert(const std::string& title, const std::string& message, const std::string& ok) = 0;
};

// The kit of this build; the Linux build has none and throws.
std::shared_ptr<MenuBarKit> nativeMenuBarKit();

}  // namespace tavrix
