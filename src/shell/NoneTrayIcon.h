#pragma once
// The icon of the platforms that have none (Linux, the gateway unit): an idle loop that holds
// the main thread until the icon is stopped.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shell/TrayIconBase.h"

namespace tavrix {

class NoneTrayIcon : public TrayIconBase {
public:
    NoneTrayIcon(NotifierInterface* notifier = nullptr, FinishProgramManager* finish_manager = nullptr,
                 std::optional<std::string> address = std::nullopt, DesktopEnv env = DesktopEnv::current());

    // Sleeps until stop() (the service registers it as a finish callback before it runs the
    // loop) or returns at once when an exit was requested before.
    void run() override;
    void stop() override;
    // True while run() loops.
    bool running() const { return running_.load(); }

private:
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

}  // namespace tavrix
