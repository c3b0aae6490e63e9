#include "upkeep/updateAction.h"

#include <stdexcept>
#include <thread>

#include "UserInterface/requests/Request.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "foundation/FileText.h"
#include "foundation/FinishProgramManager.h"
#include "foundation/LoggerClass.h"
#include "foundation/Paths.h"
#include "foundation/PlatformHelpers.h"
#include "foundation/ProcessRunner.h"
#include "upkeep/UpdateArchive.h"
#include "upkeep/UpdateHttp.h"
#include "upkeep/UpdateLauncher.h"
#include "upkeep/UpdatePlatform.h"
#include "upkeep/updateCheck.h"
#include "upkeep/updateDownloader.h"

namespace tavrix {
namespace fs = std::filesystem;

updateAction::Options updateAction::processOptions() {
    Options o;
    o.update_path = constants().update_path;
    o.baseUrl = constants().updateServerURL;
    // The real executable's folder: the start path may be relative or a link.
    o.installationFolder = getExecutedPath().parent_path();
    o.logsFolder = constants().basePath / "logs";
    o.platformEntry = [](const Json& list) -> const Json& { return updateCheck::platformEntry(list); };
    o.requestExit = [] { finishProgramManager().request_exit(); };
    o.system = systemName();
    o.bundle = getExecutedPath();
    return o;
}

updateAction::updateAction(std::shared_ptr<EventManager> eventManager)
    : updateAction(std::move(eventManager), processOptions()) {}

updateAction::updateAction(std::shared_ptr<EventManager> eventManager, Options options)
    : Action("updateAction"), eventManager_(std::move(eventManager)), options_(std::move(options)) {
    name = "installUpdate";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    if (!options_.launcher) options_.launcher = UpdateLauncher::process();
    updaterPath_ = UpdatePlatform::updaterPath(options_.system, options_.update_path, options_.bundle);
    logger().info("updater Path : " + updaterPath_.string());
    fs::create_directories(options_.update_path);
    fs::permissions(options_.update_path, fs::perms::owner_all, fs::perm_options::replace);
    logger().info("Update action create path: " + options_.update_path.string());
}

std::string updateAction::get_updater_name() const { return UpdatePlatform::updaterName(options_.system); }

void updateAction::execute(Request& request, const ActionExtras&) {
    logger().info(options_.baseUrl, fs::exists(options_.update_path));
    try {
        verifyUpdate();
        const fs::path destination = options_.installationFolder;
        logger().info("selfpath " + destination.string());
        apply_update(destination);
    } catch (const std::exception& e) {
        // The caller learns why nothing was installed (checksum, package, server, no way to
        // elevate, elevation refused): the log is not where a user looks.
        logger().error(std::string("Update not installed: ") + e.what());
        request.errors.push_back(e.what());
        return;
    }
    request.add_to_Response(Json{{"Response", {{"status", "updating"}}}});
    if (eventManager_) eventManager_->trigger(EventName::UPDATE_START, Json(request.get_response_to_send()));
}

void updateAction::verifyUpdate() {
    using namespace std::chrono_literals;
    if (!fs::exists(options_.update_path)) throw std::runtime_error("Error update path");
    std::string body;
    try {
        body = UpdateHttp::get(options_.baseUrl + "/update.json", 5s);
    } catch (const std::exception& e) {
        logger().error(std::string("Error verifying update ") + e.what());
        throw std::runtime_error("Update server is unavailable");
    }
    Json list = parseJson(body);
    const Json& entry = options_.platformEntry(list);
    std::optional<std::string> expected;
    if (entry.is_object()) {
        auto it = entry.find("updaterHash");
        if (it != entry.end() && it->is_string()) expected = it->get<std::string>();
    }
    // Only the package that a download verified whole: a failed or cut download, or a
    // package changed since, installs nothing.
    try {
        const std::string recorded = readWholeFile(options_.update_path / updateDownloader::verifiedName());
        if (recorded.empty() || fileSha256(options_.update_path / "update.zip") != recorded)
            throw std::runtime_error("the package is not the one verified");
    } catch (const std::exception& e) {
        logger().error(std::string("No verified update package: ") + e.what());
        throw std::runtime_error("Error checking checksum");
    }
    // On macOS the updater is part of the installed bundle, not of the download: the
    // downloader has checked the new bundle's updater against the list.
    if (options_.system == "darwin") return;
    if (!expected || fileSha256(updaterPath_) != *expected) throw std::runtime_error("Error checking checksum");
}

void updateAction::apply_update(const fs::path& destination_path) {
    std::optional<pid_t> pid = run_as_admin_subprocess({updaterPath_.string(), destination_path.string()});
    auto requestExit = options_.requestExit;
    auto delay = options_.exitDelay;
    std::thread([pid, requestExit, delay] {
        try {
            std::this_thread::sleep_for(delay);
            // An updater that has already failed installs nothing: the service stays.
            if (auto status = pid && *pid > 0 ? ProcessRunner::endedStatus(*pid) : std::nullopt; status && *status != 0) {
                logger().error("Updater failed: exit status " + std::to_string(*status));
                return;
            }
            requestExit();
        } catch (const std::exception& e) {
            logger().error("Update exit failed:", e.what());
        }
    }).detach();
}

std::optional<pid_t> updateAction::run_as_admin_subprocess(const std::vector<std::string>& cmd) {
    std::string listed;
    for (const auto& part : cmd) listed += (listed.empty() ? "" : ", ") + ("'" + part + "'");
    logger().info("[" + listed + "]");
    UpdateLauncher& launcher = *options_.launcher;
    if (options_.system == "windows") {
        const std::string parameters =
            UpdatePlatform::windowsParameters(std::vector<std::string>(cmd.begin() + 1, cmd.end()));
        logger().info(parameters);
        try {
            launcher.shellExecute("runas", cmd.front(), parameters);
        } catch (const std::exception& e) {
            // A refused elevation installs nothing: the request fails and the service stays.
            logger().info(std::string("Elevation failed: ") + e.what());
            throw std::runtime_error(std::string("Elevation failed: ") + e.what());
        }
        return std::nullopt;
    }
    if (options_.system == "darwin") {
        auto command = UpdatePlatform::macInstallCommand(options_.bundle, options_.update_path);
        logger().info(command.back());
        return launcher.startDetached(command, std::nullopt);
    }
    if (options_.system != "linux") throw std::runtime_error("Unsupported platform: " + options_.system);
    if (launcher.findProgram("sudo")) {
        fs::create_directories(options_.logsFolder);
        // "-n": never wait for a password prompt nobody can answer.
        std::vector<std::string> full{"sudo", "-n"};
        full.insert(full.end(), cmd.begin(), cmd.end());
        return launcher.startDetached(full, options_.logsFolder / "updatelog.txt");
    }
    if (launcher.findProgram("pkexec")) {
        std::vector<std::string> full{"pkexec"};
        full.insert(full.end(), cmd.begin(), cmd.end());
        return launcher.startDetached(full, std::nullopt);
    }
    throw std::runtime_error("No method to elevate privileges (need pkexec or sudo)");
}

}  // namespace tavrix
