#pragma once
// The one update downloader of the process: fetches the package for this installation over
// HTTPS, checks its updater's digest, unpacks it into the update folder, records the version
// and keeps a download state that it announces on the event bus.
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/JsonText.h"

namespace tavrix {

class EventManager;
class UpdateLauncher;

enum class DownloadState { downloaded, downloading, unknown, failed };
std::string toText(DownloadState state);

class updateDownloader : public std::enable_shared_from_this<updateDownloader> {
public:
    struct Options {
        std::filesystem::path update_path;  // the update folder
        std::string baseUrl;                // updateServerURL
        std::string installedVersion;       // tavrixVersion
        std::string system = "linux";             // "windows", "darwin", "linux"
        std::shared_ptr<UpdateLauncher> launcher;  // none: the process's own (macOS unzip)
        // The package entry of this installation in the update list (throws when missing).
        std::function<const Json&(const Json&)> platformEntry;
    };
    // The installation's values.
    static Options processOptions();

    // Builds the downloader and starts one address refresh on a thread of its own. Throws
    // only when the update folder cannot be created.
    static std::shared_ptr<updateDownloader> create(EventManager& eventManager);
    static std::shared_ptr<updateDownloader> create(EventManager& eventManager, Options options);

    // Refreshes the package address, then starts a download unless one runs (or, without
    // `force`, the newest package is already here). Throws std::runtime_error("download path
    // does not exist") when the update folder is gone.
    DownloadState download(bool force = true);
    DownloadState dwnlStatus() const;
    std::string downloadedVersion() const;
    std::string text() const { return toText(dwnlStatus()); }

    // The file of the update folder that holds the SHA-256 of the package the last successful
    // download verified; installation accepts no other package.
    static const char* verifiedName() { return "update.zip.sha256"; }

    // Empties the update folder (the folder itself stays).
    void clearDownloadFolder();

    // Blocks until no download runs (tests).
    void waitIdle() const;

    updateDownloader(EventManager& eventManager, Options options);

private:
    void initialise();
    void _updateDownloadLink();
    void _download();
    void unpackChecked(const std::filesystem::path& package, const std::optional<std::string>& expectedHash);
    bool _isNewestDownloaded();
    bool _isDownloadedOld();
    void setState(DownloadState state);

    EventManager& eventManager_;
    const Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::string downloadedVersion_;
    DownloadState dwnlStatus_ = DownloadState::unknown;
    std::optional<std::string> updateZipLink_;
    std::optional<std::string> updaterHash_;
    std::optional<std::uint64_t> packageSize_;  // announced by the list
    bool running_ = false;
};

}  // namespace tavrix
