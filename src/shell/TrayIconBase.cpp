/*
 * Holds what the platform icons have in common: the environment they work in, the stop check made
 * before a loop starts, and the actions that open the web address and the download folder. It also
 * stores a newly chosen folder and requests the restart that follows. Windows paths are normalised
 * as plain text, without looking at the disk, before they reach the shell.
 */
#include "shell/TrayIconBase.h"

#include <stdexcept>
#include <vector>

#include "foundation/Config.h"
#include "foundation/FinishProgramManager.h"
#include "foundation/LoggerClass.h"
#include "foundation/PlatformHelpers.h"
#include "shell/DesktopOpener.h"
#include "shell/DesktopProcessRunner.h"

namespace tavrix {
namespace {

// Picks the separator by the platform name given, not by the one compiled for: "/opt/app" on
// "darwin" gives "/opt/app/static/images/favicon_mac.png".
std::string iconPathFor(const std::string& system, const std::filesystem::path& assets) {
    const char sep = system == "windows" ? '\\' : '/';
    std::string path = assets.string();
    for (const char* part : {"static", "images"}) path += sep + std::string(part);
    return path + sep + (system == "darwin" ? "favicon_mac.png" : "favicon.png");
}

}  // namespace

DesktopEnv DesktopEnv::current() {
    DesktopEnv env;
    env.system = systemName();
    env.assets = getAssetsPath();
    env.settings = &config();
    env.log = &logger();
    env.opener = nativeDesktopOpener();
    env.runner = std::make_shared<PosixProcessRunner>();
    env.tempFolder = std::filesystem::temp_directory_path();
    return env;
}

// Members are initialised in declaration order, so iconPath reads `env` before env_ takes its
// contents; declaring env_ ahead of iconPath would leave it a moved-from value.
TrayIconBase::TrayIconBase(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                           std::optional<std::string> address, DesktopEnv env)
    : notifier(notifier),
      finish_manager(finish_manager),
      address(address ? *address : std::string(defaultAddress)),
      iconPath(iconPathFor(env.system, env.assets)),
      env_(std::move(env)) {}

// Without an exit coordinator only the icon's own flag counts.
bool TrayIconBase::stopRequested() const {
    return stopped_.load() || (finish_manager && finish_manager->should_exit());
}

void TrayIconBase::open_browser() { env_.opener->openInBrowser(address); }

void TrayIconBase::open_folder() {
    // Read on every call: a folder chosen from the menu meanwhile is the one shown.
    Json section = env_.settings->get("autoDownload", Json::object());
    // Stands when the section has no path or the path is not a string.
    std::string folder = ".";
    if (section.is_object() && section.contains("path") && section["path"].is_string())
        folder = section["path"].get<std::string>();
    // Other platforms open nothing.
    if (env_.system == "windows") {
        env_.opener->openWithShell(windowsNormPath(folder));
    } else if (env_.system == "darwin") {
        // Its exit status tells nothing the user does not see.
        env_.runner->run({"open", folder}, commandTimeout);
    }
}

void setDownloadsFolder(Config& settings, FinishProgramManager* finish_manager, const std::string& path) {
    settings.edit([&](Json& tree) { tree["app"]["autoDownload"]["path"] = path; });
    settings.save_config();
    // Checked after the save, so the new folder is already stored when this throws.
    if (!finish_manager) throw std::logic_error("No exit coordinator to restart the service");
    finish_manager->request_restart();
}

// Splits off a drive or share prefix, then rebuilds the rest part by part: "C:/a/./b//../c" keeps
// "C:\", skips "." and the empty part, drops "b" at ".." and gives "C:\a\c".
std::string windowsNormPath(const std::string& path) {
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    std::string prefix;
    // The drive is taken without its separator, so "C:a", which is relative to the drive's current
    // folder, does not turn into "C:\a".
    if (p.size() >= 2 && p[1] == ':') {
        prefix = p.substr(0, 2);
        p = p.substr(2);
    } else if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
        // A network share, "\\server\share", stays whole.
        std::size_t server = p.find('\\', 2);
        std::size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
        // With no separator after the share, or no share at all, the whole path is the prefix.
        if (share == std::string::npos) share = p.size();
        prefix = p.substr(0, share);
        p = p.substr(share);
    }
    // A rooted path cannot climb above its root, which decides below what happens to a leading
    // "..".
    const bool rooted = !p.empty() && p[0] == '\\';
    if (rooted) prefix += '\\';
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The test includes p.size(), where a trailing separator or an empty path yields one last
    // empty part, which is skipped; the next start lies past the end and stops the loop.
    while (start <= p.size()) {
        std::size_t end = p.find('\\', start);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(start, end - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // Removes the part before it, but not another "..": the relative "..\..\a" stays as it
            // is, while "\..\a" becomes "\a".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    // Parts may cancel out completely, as in "a\..", which gives ".".
    return out.empty() ? "." : out;
}

}  // namespace tavrix
