/*
 * Keeps a copy of the automatic download's settings in memory and makes transfers wait while those
 * settings forbid them. A watcher thread runs pollOnce at a fixed interval; it sets or clears
 * enabled_ and, when the filters differ from the kept copy, raises the flag of each registered
 * sync thread. The on/off state is answered from that copy and may lag by an interval, while the
 * excluded devices are read afresh at each check. flagsMutex_ guards the flag list and the filter
 * comparison, stopMutex_ guards the request to end the watcher.
 */
#include "files/AfdConfigController.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/Config.h"
#include "foundation/JsonTruth.h"

namespace tavrix {

using namespace std::chrono;

AfdConfigController& AfdConfigController::instance(double poll_interval) {
    // Built once under the static's own guard; the watcher runs for the life of the process.
    static AfdConfigController* gate = new AfdConfigController(
        [] { return config().get("autoDownload", Json::object()); }, poll_interval);
    return *gate;
}

AfdConfigController::AfdConfigController(SettingReader reader, double poll_interval,
                                         milliseconds heldCheckInterval)
    : reader_(std::move(reader)), pollInterval_(poll_interval), heldCheck_(heldCheckInterval) {
    // Both values are filled in before the watcher starts, so callers get a true answer at once
    // and the first poll raises no flag for unchanged filters.
    const Json s = section();
    if (jsonTruth(s.value("enabled", Json(false)))) enabled_.set();
    fileFilter_ = s.value("filters", Json::object());
    watcher_ = std::thread([this] { watch(); });
}

AfdConfigController::~AfdConfigController() {
    {
        // Set under the mutex so that the watcher cannot test stopping_, miss the notification and
        // then sleep a whole interval.
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

bool AfdConfigController::namesStoreFolder(std::string_view folder) {
    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        const std::string_view piece = folder.substr(start, end - start);
        if (piece == "..") {
            // For "a/../.." the depth goes 1, 0, and the second ".." is refused here; "a/../b"
            // ends at 1 and is accepted.
            if (depth == 0) return false;
            --depth;
        } else if (!piece.empty() && piece != ".") {
            ++depth;
        }
        start = end + 1;
    }
    // The root of an absolute path is a folder; a relative text must keep one of its own.
    return depth > 0 || (!folder.empty() && folder.front() == '/');
}

Json AfdConfigController::section() const {
    Json s = reader_();
    if (s.is_null()) return Json::object();
    if (!s.is_object()) throw std::invalid_argument("the setting autoDownload is not an object");
    return s;
}

void AfdConfigController::pollOnce() {
    // The two halves fail separately: an unreadable setting leaves the last known state, and an
    // exception leaving the watcher thread would end the process.
    try {
        if (jsonTruth(section().value("enabled", Json(false)))) enabled_.set();
        else enabled_.clear();
    } catch (...) {
    }
    try {
        Json filters = section().value("filters", Json::object());
        std::lock_guard lock(flagsMutex_);
        // The same filters stored with their keys in another order are no change.
        if (!pythonEqual(filters, fileFilter_)) {
            fileFilter_ = std::move(filters);
            for (const auto& flag : reloadFileList_) flag->set();
        }
    } catch (...) {
    }
}

void AfdConfigController::watch() {
    for (;;) {
        pollOnce();
        std::unique_lock lock(stopMutex_);
        // The predicate also catches a stop requested while pollOnce ran without this lock.
        if (stopChanged_.wait_for(lock, duration<double>(pollInterval_), [&] { return stopping_; })) return;
    }
}

bool AfdConfigController::held(const std::string& serial) const {
    const Json filters = section().value("filters", Json::object());
    if (!filters.is_object()) throw std::invalid_argument("the setting autoDownload.filters is not an object");
    const Json devices = filters.value("devices", Json::array());
    // A missing list, or one that is not an array, excludes no meter, and entries that are not
    // strings are passed over.
    return devices.is_array() && std::any_of(devices.begin(), devices.end(), [&](const Json& d) {
               return d.is_string() && d.get<std::string>() == serial;
           });
}

bool AfdConfigController::allows(const std::string& serial) const { return enabled_.is_set() && !held(serial); }

bool AfdConfigController::wait_if_disabled(const std::string& serial, const std::atomic<bool>* stop) {
    auto stopped = [&] { return stop && stop->load(); };
    for (;;) {
        // The wait is cut into slices of heldCheck_ so that a stop is noticed even if the download
        // stays off.
        while (!enabled_.wait_for(heldCheck_))
            if (stopped()) return false;
        if (stopped()) return false;
        if (!held(serial)) return true;
        // Held for its meter: look again after a while, waking early for a stop.
        const auto until = steady_clock::now() + heldCheck_;
        // When this pause ends the outer loop starts over, since the download may have been
        // switched off meanwhile.
        while (steady_clock::now() < until) {
            if (stopped()) return false;
            std::this_thread::sleep_for(std::min<milliseconds>(milliseconds(100), heldCheck_));
        }
    }
}

void AfdConfigController::registerReloadFlag(const ReloadFlag& flag) {
    std::lock_guard lock(flagsMutex_);
    reloadFileList_.push_back(flag);
}

void AfdConfigController::unregisterReloadFlag(const ReloadFlag& flag) {
    std::lock_guard lock(flagsMutex_);
    reloadFileList_.erase(std::remove(reloadFileList_.begin(), reloadFileList_.end(), flag), reloadFileList_.end());
}

}  // namespace tavrix
