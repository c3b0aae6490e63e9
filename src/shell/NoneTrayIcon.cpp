#include "shell/NoneTrayIcon.h"

namespace tavrix {

NoneTrayIcon::NoneTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                           std::optional<std::string> address, DesktopEnv env)
    : TrayIconBase(notifier, finish_manager, std::move(address), std::move(env)) {}

void NoneTrayIcon::run() {
    std::unique_lock lock(mutex_);
    running_ = true;
    // No timed wake-up: an exit requested before stop() was registered is seen here before
    // the wait, and one requested later runs the registered stop().
    wake_.wait(lock, [&] { return stopRequested(); });
    running_ = false;
}

void NoneTrayIcon::stop() {
    markStopped();
    {
        // Taken so that a run() between its check and its wait cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
}

}  // namespace tavrix
