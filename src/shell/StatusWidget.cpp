/*
 * Collects status lines under a mutex and shows them in a window run by a detached thread. The
 * widget and its window threads share one State through a shared pointer. A window thread creates
 * its root, publishes it and copies the lines under the lock, then fills the window and enters the
 * event loop. The window is a snapshot: lines added later appear in the next window, not in an
 * open one.
 */
#include "shell/StatusWidget.h"

#include <iostream>
#include <thread>

#include "foundation/PlatformHelpers.h"

namespace tavrix {
namespace {

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// The line and its line feed go out in one write, which helps keep them together when several
// threads report.
void toStandardError(const std::string& line) {
    const std::string whole = line + "\n";
    std::cerr.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cerr.flush();
}

}  // namespace

StatusWidget::StatusWidget() : StatusWidget(systemName(), nativeWindowToolkit(), toStandardError) {}

StatusWidget::StatusWidget(std::string system, std::shared_ptr<WindowToolkit> toolkit, ErrorReporter reportError)
    : state_(std::make_shared<State>()) {
    state_->system = std::move(system);
    state_->toolkit = std::move(toolkit);
    state_->reportError = std::move(reportError);
}

void StatusWidget::addMessage(const std::string& m) {
    std::lock_guard lock(state_->mutex);
    state_->messages.push_back(m);
}

void StatusWidget::showNotifier() { run(); }

void StatusWidget::run() {
    if (state_->system == "darwin") return;
    // The thread gets its own reference to the state and not `this`, so the widget may be
    // destroyed while a window is still open.
    std::thread([state = state_] { _run(state); }).detach();
}

std::string StatusWidget::get_status_text() const {
    // Works on a copy, so the lock is not held while the lines are joined.
    std::vector<std::string> lines = messages();
    if (lines.empty()) return "Tavrix is running\nNo status messages available.";
    return joinLines(lines);
}

std::vector<std::string> StatusWidget::messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
}

std::shared_ptr<WindowToolkit::Root> StatusWidget::root() const {
    std::lock_guard lock(state_->mutex);
    return state_->root;
}

void StatusWidget::show_status_window(WindowToolkit::Root& root, const std::string& status_text) {
    WindowToolkit::Window& window = root.openWindow();
    window.setTitle("Tavrix status");
    window.setSize("400x300");
    WindowToolkit::TextArea& area = window.addScrolledText(true);
    area.insertAtEnd(status_text);
    // Read-only only after the text is in: a read-only area takes no insert.
    area.makeReadOnly();
    area.fillWindow(10, 10);
}

void StatusWidget::_run(const std::shared_ptr<State>& state) {
    // An exception that left a detached thread would end the whole process, so everything is
    // caught here, even one thrown by the reporter itself.
    try {
        std::shared_ptr<WindowToolkit::Root> root = state->toolkit->createRoot();
        std::vector<std::string> lines;
        {
            // The lock covers just the root and the copy. Held any longer, through the event loop,
            // it would block addMessage() for as long as the window thread runs.
            std::lock_guard lock(state->mutex);
            state->root = root;
            lines = state->messages;
        }
        root->hide();
        show_status_window(*root, joinLines(lines));
        // Closing the window leaves the hidden root: the thread stays here until the process ends.
        root->runEventLoop();
    } catch (const std::exception& e) {
        try {
            state->reportError(e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            state->reportError("Status window failed: unknown error");
        } catch (...) {
        }
    }
}

}  // namespace tavrix
