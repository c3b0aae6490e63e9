#pragma once
// The Windows notification-area icon: the web interface (also on a double click), the status
// window, the choice of another download folder (which restarts the service), the download
// folder and "Quit".
#include <memory>

#include "shell/TrayIconBase.h"
#include "shell/TrayKit.h"
#include "shell/Win32NotifyIcon.h"
#include "shell/WindowToolkit.h"

namespace tavrix {

class WindowsTrayIcon : public TrayIconBase {
public:
    // Reads the icon image; a failure to read it ends the constructor.
    WindowsTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                    std::optional<std::string> address, std::shared_ptr<TrayKit> kit,
                    std::shared_ptr<WindowToolkit> toolkit, DesktopEnv env = DesktopEnv::current());

    void run() override;
    // Hides the icon and ends its loop ("Quit" and the finish callback).
    void stop() override;
    // "Tavrix status": the notifier's status window.
    void showStatus();
    // "Select files folder": a chooser on a thread of its own; returns at once.
    void selectPath();

    Win32NotifyIcon& icon() { return *icon_; }

private:
    std::shared_ptr<TrayKit> kit_;
    std::shared_ptr<WindowToolkit> toolkit_;
    std::unique_ptr<Win32NotifyIcon> icon_;
};

}  // namespace tavrix
