#pragma once
// The interface of every tray or menu-bar icon, with the two menu actions all platforms share:
// the web interface in the browser and the automatic-download folder in the file manager.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavrix {

class Config;
class DesktopOpener;
class DesktopProcessRunner;
class FinishProgramManager;
class LoggerClass;
class NotifierInterface;

// What an icon uses of the machine it runs on; tests replace every member.
struct DesktopEnv {
    std::string system;               // lower-case platform name
    std::filesystem::path assets;     // getAssetsPath()
    Config* settings = nullptr;       // the settings store
    LoggerClass* log = nullptr;
    std::shared_ptr<DesktopOpener> opener;
    std::shared_ptr<DesktopProcessRunner> runner;
    std::filesystem::path tempFolder;  // where the status dialog's text file goes

    // The running program's platform, settings store, logger and openers.
    static DesktopEnv current();
};

class TrayIconBase {
public:
    // The address an icon opens when it is built without one.
    static constexpr const char* defaultAddress = "http://localhost";
    // How long the desktop's dialogs may wait for the user, and "open" for the file manager.
    static constexpr std::chrono::milliseconds dialogTimeout{std::chrono::minutes(30)};
    static constexpr std::chrono::milliseconds commandTimeout{std::chrono::seconds(30)};

    TrayIconBase(NotifierInterface* notifier = nullptr, FinishProgramManager* finish_manager = nullptr,
                 std::optional<std::string> address = std::nullopt, DesktopEnv env = DesktopEnv::current());
    virtual ~TrayIconBase() = default;
    TrayIconBase(const TrayIconBase&) = delete;
    TrayIconBase& operator=(const TrayIconBase&) = delete;

    // Opens `address` in a new tab of the default browser; failures reach the caller.
    void open_browser();
    // Runs the icon's loop in the calling thread until the icon is stopped. Returns at once when
    // stop() came first or an exit was already requested.
    virtual void run() = 0;
    // Makes run() return; safe from any thread, any number of times.
    virtual void stop() = 0;
    // Shows the automatic-download folder in the platform's file manager.
    void open_folder();

    NotifierInterface* const notifier;
    FinishProgramManager* const finish_manager;
    const std::string address;
    const std::string iconPath;

protected:
    // Marks the icon stopped; true the first time.
    bool markStopped() { return !stopped_.exchange(true); }
    // True when run() must not start its loop.
    bool stopRequested() const;

    DesktopEnv env_;

private:
    std::atomic<bool> stopped_{false};
};

// Makes `path` the automatic-download folder: the setting changes under the store's lock, the
// settings are saved, then the restart is requested (the engine takes its folder at start).
// Failures reach the caller; a failed save requests no restart.
void setDownloadsFolder(Config& settings, FinishProgramManager* finish_manager, const std::string& path);

// A Windows path as the Windows shell wants it: backslashes, no doubled separators, no "."
// parts, ".." parts resolved ("." for an empty path).
std::string windowsNormPath(const std::string& path);

}  // namespace tavrix
