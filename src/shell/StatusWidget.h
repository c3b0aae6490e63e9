#pragma once
// The status-window sink: keeps every status line and, on request, shows them in a window of
// its own thread. On macOS it opens no window and only hands out the text.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/NotifierInterface.h"
#include "shell/StatusTextSource.h"
#include "shell/WindowToolkit.h"

namespace tavrix {

class StatusWidget : public NotifierInterface, public StatusTextSource, public KeptMessages {
public:
    // Reports the failure of a window thread (by default one line on standard error).
    using ErrorReporter = std::function<void(const std::string&)>;

    // The running platform, its window toolkit and standard error.
    StatusWidget();
    StatusWidget(std::string system, std::shared_ptr<WindowToolkit> toolkit, ErrorReporter reportError);

    // Opens a status window on a new daemon thread and returns at once; nothing on macOS.
    void showNotifier() override;
    void addMessage(const std::string& m) override;

    // Builds the status window on `root` (the calling thread's hidden root); runs no loop.
    static void show_status_window(WindowToolkit::Root& root, const std::string& status_text);
    // The kept lines joined by line feeds, or the two lines that say no status came yet.
    std::string get_status_text() const override;
    std::vector<std::string> messages() const override;
    // The same as showNotifier().
    void run();
    // The hidden root of the most recently started window thread; null before the first.
    std::shared_ptr<WindowToolkit::Root> root() const;

private:
    // What a window thread shares with the widget; it outlives the widget if it must.
    struct State {
        std::string system;
        std::shared_ptr<WindowToolkit> toolkit;
        ErrorReporter reportError;
        mutable std::mutex mutex;
        std::vector<std::string> messages;
        std::shared_ptr<WindowToolkit::Root> root;
    };
    // The body of a window thread.
    static void _run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace tavrix
