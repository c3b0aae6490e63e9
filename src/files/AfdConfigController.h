#pragma once
// The pause gate of the automatic download: one watcher mirrors the setting
// "autoDownload.enabled" and tells the per-meter sync threads when "autoDownload.filters"
// changed; wait_if_disabled holds a caller while the download is off or its meter is excluded.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "files/TaskEvent.h"
#include "foundation/JsonText.h"

namespace tavrix {

class AfdConfigController {
public:
    // Reads the section "autoDownload" afresh (null when absent).
    using SettingReader = std::function<Json()>;
    using ReloadFlag = std::shared_ptr<TaskEvent>;

    static constexpr double defaultPollInterval = 2.0;
    static constexpr std::chrono::milliseconds heldCheck{3000};

    // Whether a text of the setting "autoDownload.path" names a store folder: not when it
    // resolves to nothing ("", ".", "a/..") or climbs above the root it names ("..", "../x",
    // "a/../..", "/.."), where the copies would land beside the settings or outside the folder
    // the user chose.
    static bool namesStoreFolder(std::string_view folder);
    // The answer to a request that sets such a text.
    static constexpr const char* storeFolderRefusal = "The \"path\" parameter is not valid";

    // The process-wide gate on the settings store; the first call builds it and starts its
    // watcher, later calls ignore their argument.
    static AfdConfigController& instance(double poll_interval = defaultPollInterval);

    // A gate of its own on `reader` (tests); its watcher runs until the gate is destroyed.
    AfdConfigController(SettingReader reader, double poll_interval = defaultPollInterval,
                        std::chrono::milliseconds heldCheckInterval = heldCheck);
    ~AfdConfigController();
    AfdConfigController(const AfdConfigController&) = delete;
    AfdConfigController& operator=(const AfdConfigController&) = delete;

    // True once the download is on and `serial` is not excluded; false as soon as `stop` is
    // set (looked at at least every heldCheck). A setting that cannot be read fails with
    // std::invalid_argument.
    bool wait_if_disabled(const std::string& serial, const std::atomic<bool>* stop = nullptr);
    bool is_enabled() const { return enabled_.is_set(); }
    // Without waiting: whether the download is on and `serial` is not excluded. The same
    // failure as wait_if_disabled.
    bool allows(const std::string& serial) const;
    // How long a meter that may not download waits before it looks again.
    std::chrono::milliseconds heldCheckInterval() const { return heldCheck_; }

    // Each sync thread's flag, set at every change of the filters; clearing it is the owner's.
    void registerReloadFlag(const ReloadFlag& flag);
    void unregisterReloadFlag(const ReloadFlag& flag);

    // One poll of the watcher (tests call it instead of waiting).
    void pollOnce();

private:
    Json section() const;
    // Whether the filters exclude `serial`; throws std::invalid_argument on unreadable filters.
    bool held(const std::string& serial) const;
    void watch();

    SettingReader reader_;
    double pollInterval_;
    std::chrono::milliseconds heldCheck_;
    TaskEvent enabled_;
    Json fileFilter_;
    std::mutex flagsMutex_;
    std::vector<ReloadFlag> reloadFileList_;
    std::mutex stopMutex_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace tavrix
