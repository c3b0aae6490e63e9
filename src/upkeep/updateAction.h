#pragma once
// "installUpdate": checks the downloaded updater against the update list, starts it with
// administrator rights and ends the service a second later.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UserInterface/Action.h"
#include "foundation/JsonText.h"

namespace tavrix {

class EventManager;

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
    };
    static Options processOptions();

    explicit updateAction(std::shared_ptr<EventManager> eventManager);
    updateAction(std::shared_ptr<EventManager> eventManager, Options options);
    void execute(Request& request, const ActionExtras& extras) override;

    void verifyUpdate();
    static std::string get_updater_name();
    void apply_update(const std::filesystem::path& destination_path);
    // Starts `cmd` with administrator rights without waiting; returns its process id.
    pid_t run_as_admin_subprocess(const std::vector<std::string>& cmd);

    const std::filesystem::path& updaterPath() const { return updaterPath_; }

private:
    std::shared_ptr<EventManager> eventManager_;
    Options options_;
    std::filesystem::path updaterPath_;
};

}  // namespace tavrix
