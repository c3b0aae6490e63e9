#include "upkeep/updateDownloader.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <system_error>
#include <stdexcept>
#include <thread>

#include "foundation/AtomicFile.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "foundation/LoggerClass.h"
#include "foundation/LogText.h"
#include "foundation/PlatformHelpers.h"
#include "upkeep/UpdateArchive.h"
#include "upkeep/UpdateHttp.h"
#include "upkeep/UpdateLauncher.h"
#include "upkeep/UpdatePlatform.h"
#include "upkeep/updateCheck.h"

namespace tavrix {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto listTimeout = 5s;
constexpr auto unzipTimeout = 120s;
// A package's bound when its list announces no size, and the most a list may announce: far
// above any real package, far below what a board's disk holds.
constexpr std::uint64_t packageCeiling = std::uint64_t(256) << 20;
// A transfer ends failed past 15 minutes, or below 1 KiB/s for 10 s (a board on a poor
// mobile link still moves far more).
constexpr auto packageTotalTime = 900s;
constexpr std::uint32_t packageMinRate = 1024;
constexpr auto packageRateWindow = 10s;

// A failed download says why (size, disk, checksum, address) in the text the page shows.
Json stateMessage(DownloadState state, const std::string& failure = "") {
    Json message{{"Request", "downloadUpdate"}, {"Response", {{"status", toText(state)}}}};
    if (state == DownloadState::failed && !failure.empty()) {
        message["Status"] = "error";
        message["StatusMessage"] = failure;
    }
    return message;
}

// A unique name inside `folder` beginning with `prefix`.
fs::path tempName(const fs::path& folder, const std::string& prefix, bool directory) {
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    if (directory) {
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), pattern);
    } else {
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) throw std::system_error(errno, std::generic_category(), pattern);
        ::close(fd);
    }
    return pattern;
}

// Moves everything below `from` into `to`, replacing files of the same names.
void moveInto(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(from)) {
        fs::path target = to / entry.path().filename();
        if (entry.is_directory() && !entry.is_symlink()) {
            if (fs::is_directory(target) && !fs::is_symlink(target)) {
                moveInto(entry.path(), target);
                continue;
            }
            if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
        } else if (fs::is_directory(target) && !fs::is_symlink(target)) {
            fs::remove_all(target);
        }
        fs::rename(entry.path(), target);
    }
}

}  // namespace

std::string toText(DownloadState state) {
    switch (state) {
        case DownloadState::downloaded: return "downloaded";
        case DownloadState::downloading: return "downloading";
        case DownloadState::unknown: return "unknown";
        case DownloadState::failed: return "failed";
    }
    return "unknown";
}

updateDownloader::Options updateDownloader::processOptions() {
    Options o;
    o.update_path = constants().update_path;
    o.baseUrl = constants().updateServerURL;
    o.installedVersion = constants().tavrixVersion;
    o.system = systemName();
    o.platformEntry = [](const Json& list) -> const Json& { return updateCheck::platformEntry(list); };
    return o;
}

std::shared_ptr<updateDownloader> updateDownloader::create(EventManager& eventManager) {
    return create(eventManager, processOptions());
}

std::shared_ptr<updateDownloader> updateDownloader::create(EventManager& eventManager, Options options) {
    // The folder holds code about to run with administrator rights: only the service's user.
    fs::create_directories(options.update_path);
    fs::permissions(options.update_path, fs::perms::owner_all, fs::perm_options::replace);
    auto downloader = std::make_shared<updateDownloader>(eventManager, std::move(options));
    std::weak_ptr<updateDownloader> weak = downloader;
    std::thread([weak] {
        try {
            if (auto d = weak.lock()) d->_updateDownloadLink();
        } catch (const std::exception& e) {
            logger().error("updating download link", e.what());
        }
    }).detach();
    downloader->initialise();
    return downloader;
}

updateDownloader::updateDownloader(EventManager& eventManager, Options options)
    : eventManager_(eventManager), options_(std::move(options)) {}

void updateDownloader::initialise() {
    try {
        const fs::path versionFile = options_.update_path / "version";
        if (!fs::exists(versionFile)) return;
        std::string recorded;
        {
            std::ifstream in(versionFile, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + versionFile.string());
            recorded.assign(std::istreambuf_iterator<char>(in), {});
        }
        {
            std::lock_guard lock(mutex_);
            downloadedVersion_ = recorded;
        }
        if (_isNewestDownloaded()) setState(DownloadState::downloaded);
        if (_isDownloadedOld()) {
            clearDownloadFolder();
            setState(DownloadState::unknown);
        }
    } catch (const std::exception& e) {
        logger().error(std::string("Error initializing updateDownloader: ") + e.what());
        std::lock_guard lock(mutex_);
        dwnlStatus_ = DownloadState::failed;
        downloadedVersion_.clear();
    }
}

void updateDownloader::_updateDownloadLink() {
    try {
        Json list = parseJson(UpdateHttp::get(options_.baseUrl + "/update.json", listTimeout));
        const Json& entry = options_.platformEntry(list);
        if (!entry.is_object()) throw std::runtime_error("the platform entry is not an object");
        std::optional<std::string> url, hash;
        std::optional<std::uint64_t> size;
        if (auto it = entry.find("url"); it != entry.end() && it->is_string()) url = it->get<std::string>();
        if (auto it = entry.find("updaterHash"); it != entry.end() && it->is_string()) hash = it->get<std::string>();
        if (auto it = entry.find("size"); it != entry.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
        std::lock_guard lock(mutex_);
        updateZipLink_ = url;
        updaterHash_ = hash;
        packageSize_ = size;
    } catch (const std::exception& e) {
        logger().error("updating download link", e.what());
    }
}

DownloadState updateDownloader::download(bool force) {
    _updateDownloadLink();
    if (!fs::exists(options_.update_path)) throw std::runtime_error("download path does not exist");
    bool newest = force ? false : _isNewestDownloaded();
    {
        std::lock_guard lock(mutex_);
        if (running_) return DownloadState::downloading;
        if (!force && (newest || dwnlStatus_ == DownloadState::downloading || dwnlStatus_ == DownloadState::downloaded))
            return dwnlStatus_;
        running_ = true;
    }
    auto self = shared_from_this();
    try {
        std::thread([self] { self->_download(); }).detach();
    } catch (...) {
        std::lock_guard lock(mutex_);
        running_ = false;
        idle_.notify_all();
        throw;
    }
    return DownloadState::downloading;
}

void updateDownloader::_download() {
    fs::path package;
    std::string failure;
    try {
        setState(DownloadState::downloading);
        eventManager_.trigger(EventName::DOWNLOAD_START, stateMessage(DownloadState::downloading));
        std::optional<std::string> url, hash;
        std::optional<std::uint64_t> size;
        {
            std::lock_guard lock(mutex_);
            url = updateZipLink_;
            hash = updaterHash_;
            size = packageSize_;
        }
        // From here on the folder holds no package that installation would accept.
        fs::remove(options_.update_path / verifiedName());
        if (!url) throw std::runtime_error("no update package address");
        // Streamed beside its final place and checked before anything is unpacked.
        package = tempName(options_.update_path, ".update.zip.", false);
        const UpdateHttp::Bounds bounds{std::min(size.value_or(packageCeiling), packageCeiling), packageTotalTime,
                                        packageMinRate, packageRateWindow};
        std::uint64_t length = UpdateHttp::download(*url, package, bounds);
        logger().info("downloaded update from " + *url + " -> " + std::to_string(length) + " bytes");
        unpackChecked(package, hash);
        const std::string packageHash = fileSha256(package);
        fs::rename(package, options_.update_path / "update.zip");
        package.clear();
        std::string version = updateCheck().getVersion();
        AtomicFile::write(options_.update_path / "version", version);
        // Last: what installation checks the package against.
        AtomicFile::write(options_.update_path / verifiedName(), packageHash);
        {
            std::lock_guard lock(mutex_);
            downloadedVersion_ = version;
        }
        setState(DownloadState::downloaded);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            dwnlStatus_ = DownloadState::failed;
            downloadedVersion_.clear();
        }
        failure = e.what();
        logger().error(e.what());
        // A failed download leaves nothing that could be installed, not even a part of it.
        package.clear();
        try {
            clearDownloadFolder();
        } catch (const std::exception& cleared) {
            logger().error(cleared.what());
        }
    }
    std::error_code ignored;
    if (!package.empty()) fs::remove(package, ignored);
    try {
        eventManager_.trigger(EventName::DOWNLOAD_FINISH, stateMessage(dwnlStatus(), failure));
    } catch (const std::exception& e) {
        logger().error(e.what());
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    idle_.notify_all();
}

void updateDownloader::unpackChecked(const fs::path& package, const std::optional<std::string>& expectedHash) {
    const std::string checked = UpdatePlatform::checkedMember(options_.system);
    UpdateArchive archive(package);
    fs::path staging = tempName(options_.update_path, ".unpack.", true);
    try {
        if (options_.system == "darwin") {
            // unzip keeps the bundle's links and modes; the names are checked before it runs,
            // as it would resolve a clash or an unsafe name in its own way.
            archive.checkNames(true);
            archive.checkSize(UpdateArchive::packageBounds());
            auto launcher = options_.launcher ? options_.launcher : UpdateLauncher::process();
            auto result = launcher->run(UpdatePlatform::unzipCommand(package, staging), unzipTimeout);
            if (!result.ok())
                throw std::runtime_error("unzip failed: " + (result.timedOut ? std::string("timed out") : result.err));
        } else {
            logger().info("extracting zip");
            archive.extractTo(staging, [](const std::string& name) {
                logger().warning("Skipped unsafe update entry: " + UpdateArchive::printableName(name));
            });
        }
        // The digest of the very file that will run, as it lies unpacked: no later entry of
        // the package can replace it after the check.
        const fs::path staged = staging / checked;
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(staged, ec)) || !expectedHash ||
            fileSha256(staged) != *expectedHash)
            throw UpdatePackageRefused("Update package refused: updater hash mismatch");
        moveInto(staging, options_.update_path);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    fs::remove_all(staging);
    if (options_.system != "linux") return;
    const fs::path updater = options_.update_path / checked;
    std::error_code ec;
    fs::permissions(updater, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) logger().error("Warning: Could not make " + updater.string() + " executable: " + ec.message());
}

bool updateDownloader::_isNewestDownloaded() {
    std::string published = updateCheck().getVersion();
    std::lock_guard lock(mutex_);
    return published == downloadedVersion_;
}

bool updateDownloader::_isDownloadedOld() {
    auto installed = updateCheck::parseVersion(options_.installedVersion);
    auto downloaded = updateCheck::parseVersion(downloadedVersion());
    return updateCheck::compare_versions(installed, downloaded) != -1;
}

void updateDownloader::clearDownloadFolder() {
    for (const auto& entry : fs::directory_iterator(options_.update_path)) {
        std::error_code ec;
        auto status = entry.symlink_status(ec);
        if (!ec) {
            if (fs::is_regular_file(status) || fs::is_symlink(status))
                fs::remove(entry.path(), ec);
            else if (fs::is_directory(status))
                fs::remove_all(entry.path(), ec);
        }
        if (ec) std::cout << "Failed to delete " << entry.path().string() << ". Reason: " << ec.message() << std::endl;
    }
}

DownloadState updateDownloader::dwnlStatus() const {
    std::lock_guard lock(mutex_);
    return dwnlStatus_;
}

std::string updateDownloader::downloadedVersion() const {
    std::lock_guard lock(mutex_);
    return downloadedVersion_;
}

void updateDownloader::setState(DownloadState state) {
    std::lock_guard lock(mutex_);
    dwnlStatus_ = state;
}

void updateDownloader::waitIdle() const {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
}

}  // namespace tavrix
