#pragma once
// "installUpdate": checks the downloaded updater against the update list, starts it with
// administrator rights (sudo or pkexec on Linux, osascript on macOS, the Windows shell's
// "runas") and ends the service a second later.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UserInterface/requests/Action.h"
#include "foundation/JsonText.h"

namespace tavrix {

class EventManager;
class UpdateLauncher;

class updateAction : public Action {
public:
    struct Options {
        std::filesystem::path update_path;
        std::string baseUrl;
        std::filesystem::path installationFolder;  // the real executable's folder
        std::filesystem::path logsFolder;          // receives "updatelog.txt"
        std::chrono::milliseconds exitDelay{1000};
        std::function<const Json&(const Json&)> platformEntry;
        std::function<void()> requestExit;  // the exit coordinator's request_exit
        std::string system;                         // "windows", "darwin", "linux"
        std::filesystem::path bundle;               // on "darwin": the installed application bundle
        std::shared_ptr<UpdateLauncher> launcher;   // none: the process's own
    };
    static Options processOptions();

    explicit updateAction(std::shared_ptr<EventManager> eventManager);
    updateAction(std::shared_ptr<EventManager> eventManager, Options options);
    void execute(Request& request, const ActionExtras& extras) override;

    void verifyUpdate();
    // The updater's file name on this platform; throws "Unsupported OS" on another.
    std::string get_updater_name() const;
    void apply_update(const std::filesystem::path& destination_path);
    // Starts `cmd` with administrator rights without waiting; returns its process id when the
    // service started it itself (not through the Windows shell). Throws when it cannot start.
    std::optional<pid_t> run_as_admin_subprocess(const std::vector<std::string>& cmd);

    const std::filesystem::path& updaterPath() const { return updaterPath_; }

private:
    std::shared_ptr<EventManager> eventManager_;
    Options options_;
    std::filesystem::path updaterPath_;
};

}  // namespace tavrix
