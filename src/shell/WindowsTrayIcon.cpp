/*
 * Builds the tray menu at construction and ties each entry to an action of this object or its
 * base. run() then blocks in the icon's loop until stop() ends it, and a stop that came first
 * keeps the loop from starting. The folder chooser works on a detached thread that uses only its
 * own copies of the shared objects, not this icon.
 */
#include "shell/WindowsTrayIcon.h"

#include <thread>

#include "foundation/LoggerClass.h"
#include "foundation/NotifierInterface.h"

namespace tavrix {

WindowsTrayIcon::WindowsTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                                 std::optional<std::string> address, std::shared_ptr<TrayKit> kit,
                                 std::shared_ptr<WindowToolkit> toolkit, DesktopEnv env)
    : TrayIconBase(notifier, finish_manager, std::move(address), std::move(env)),
      kit_(std::move(kit)),
      toolkit_(std::move(toolkit)) {
    // The kit is used without a null check, so the caller must pass one.
    std::shared_ptr<TrayKit::Image> image = kit_->loadImage(iconPath);
    // The menu actions capture this, so the object must stay alive while the kit can still run
    // them.
    icon_ = std::make_unique<Win32NotifyIcon>(
        *kit_, "Tavrix", std::move(image),
        std::vector<TrayKit::MenuItem>{
            {"Open in browser", [this] { open_browser(); }},
            {"Tavrix status", [this] { showStatus(); }},
            {"Select files folder", [this] { selectPath(); }},
            {"Files", [this] { open_folder(); }},
            {"Quit", [this] { stop(); }},
        },
        [this] { open_browser(); });
}

void WindowsTrayIcon::run() {
    if (stopRequested()) return;
    icon_->run();
}

void WindowsTrayIcon::stop() {
    // The menu's "Quit" and the finish callback may both come: the first one does the work.
    if (!markStopped()) return;
    env_.log->info("quit tray icon");
    icon_->setVisible(false);
    icon_->stop();
}

void WindowsTrayIcon::showStatus() {
    if (notifier) notifier->showNotifier();
}

void WindowsTrayIcon::selectPath() {
    // The thread keeps what it needs itself: the chooser may outlast a restart of the icon.
    std::thread([toolkit = toolkit_, settings = env_.settings, log = env_.log, fm = finish_manager] {
        // Declared outside the try block so that the cleanup below can reach a root whose later
        // steps failed.
        std::shared_ptr<WindowToolkit::Root> root;
        try {
            root = toolkit->createRoot();
            root->hide();
            root->makeTopmost();
            const std::string path = root->chooseFolder();
            // A cancelled chooser leaves the current folder as it is.
            if (!path.empty()) setDownloadsFolder(*settings, fm, path);
        } catch (const std::exception& e) {
            log->error("Select files folder failed:", e);
        } catch (...) {
            log->error("Select files folder failed: unknown error");
        }
        // Cleanup runs after success, cancel and failure alike; its own exceptions are swallowed
        // because one that left the thread function would end the process.
        try {
            if (root) root->destroy();
        } catch (...) {
        }
    }).detach();
}

}  // namespace tavrix
