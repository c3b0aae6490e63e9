#pragma once
// The icon class of the running platform, chosen once at start: the menu-bar icon on macOS
// ("darwin"), the notification-area icon on Windows, the icon-less idle loop elsewhere.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/TrayIconBase.h"

namespace tavrix {

class MenuBarKit;
class TrayKit;
class WindowToolkit;

// Loads a platform's desktop toolkits; only the chosen platform's are loaded.
struct DesktopKits {
    std::function<std::shared_ptr<MenuBarKit>()> menuBar;
    std::function<std::shared_ptr<TrayKit>()> tray;
    std::function<std::shared_ptr<WindowToolkit>()> windows;

    // The toolkits of this build.
    static DesktopKits native();
};

// Builds an icon of the chosen class with the notifier, the exit coordinator and the web address.
using TrayIcon = std::function<std::unique_ptr<TrayIconBase>(
    NotifierInterface* notifier, FinishProgramManager* finish_manager, std::optional<std::string> address)>;

// The choice for the platform `system`. A toolkit that cannot be loaded throws here.
TrayIcon chooseTrayIcon(std::string_view system, const DesktopKits& kits = DesktopKits::native(),
                        std::function<DesktopEnv()> env = DesktopEnv::current);

}  // namespace tavrix
