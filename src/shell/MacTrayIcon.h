#pragma once
// The macOS menu-bar icon: the web interface, the status dialog, the download folder and the
// choice of another download folder, which restarts the service.
#include <memory>
#include <string>

#include "shell/MenuBarKit.h"
#include "shell/TrayIconBase.h"

namespace tavrix {

class MacTrayIcon : public TrayIconBase {
public:
    MacTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                std::optional<std::string> address, std::shared_ptr<MenuBarKit> kit,
                DesktopEnv env = DesktopEnv::current());

    // The menu actions.
    void show_status();
    void open_files_folder() { open_folder(); }
    void select_downloads_folder();
    // Shows the text in a modal dialog, or in the kit's alert when the dialog fails.
    void show_status_modal(const std::string& status_text);

    void run() override;
    void stop() override;

    // The status text of the notifier, "Tavrix is running" when it offers none.
    std::string statusText() const;
    // The dialog's AppleScript for the text file at `path`.
    static std::string statusScript(const std::string& path);
    // The first `limit` characters (not bytes) of UTF-8 `text`, then "..." when it was longer.
    static std::string shortened(const std::string& text, std::size_t limit = 500);

private:
    std::shared_ptr<MenuBarKit> kit_;
};

}  // namespace tavrix
