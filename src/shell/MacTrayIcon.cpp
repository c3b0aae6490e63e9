/*
 * Drives a menu-bar kit: the constructor gives it a name, an icon and a menu, run() hands the
 * calling thread to its event loop and stop() asks that loop to quit. The status entry takes its
 * text from the notifier, puts it in a temporary file and has osascript show it, with the kit's
 * alert as the fallback. The folder entry also asks through osascript, then stores the answer and
 * requests a restart. Both dialogs hold the menu action until the user answers or the time-out
 * ends them.
 */
#include "shell/MacTrayIcon.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/AppleScriptText.h"
#include "foundation/LoggerClass.h"
#include "foundation/NotifierList.h"
#include "shell/DesktopProcessRunner.h"
#include "shell/StatusTextSource.h"

namespace tavrix {
namespace {

const std::string indent(16, ' ');

// Cuts blanks at both ends and keeps those inside, as a folder name may contain spaces:
// "/Users/me/My AFD/\n" gives "/Users/me/My AFD/". Text of blanks alone gives an empty string.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A new text file that stays after it is closed, readable by its owner only.
std::filesystem::path writeTemporaryText(const std::filesystem::path& folder, const std::string& text) {
    std::string name = (folder / "tavrix-status-XXXXXX.txt").string();
    // mkstemps replaces the six X's inside `name` itself, so `name` holds the real path
    // afterwards; 4 is the length of the ".txt" suffix it must leave alone.
    int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not create the status text file");
    std::size_t done = 0;
    while (done < text.size()) {
        // One write may take only part of the text, so the loop goes on from `done`; an
        // interrupted call is simply repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Kept before close(), which may overwrite errno.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "Could not write the status text file");
        }
        done += static_cast<std::size_t>(n);
    }
    // close() can be the first call to report a failed write, so its result counts too.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Could not write the status text file");
    return name;
}

// The error_code overload reports failure without throwing, so a file that is already gone does
// not disturb the menu action.
void removeQuietly(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

}  // namespace

MacTrayIcon::MacTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                         std::optional<std::string> address, std::shared_ptr<MenuBarKit> kit, DesktopEnv env)
    : TrayIconBase(notifier, finish_manager, std::move(address), std::move(env)), kit_(std::move(kit)) {
    kit_->setup("Tavrix", std::nullopt, iconPath);
    // The actions capture `this` while the kit is shared, so the icon must live as long as the
    // menu can be clicked. The untitled last entry is a separator.
    kit_->setMenu({
        {"Open in browser", [this] { open_browser(); }},
        {"Tavrix status", [this] { show_status(); }},
        {"Browse files", [this] { open_files_folder(); }},
        {"Change AFD folder", [this] { select_downloads_folder(); }},
        {"", nullptr},
    });
}

void MacTrayIcon::run() {
    // A stop that came before the loop started must keep it from starting, since no later call
    // would end it.
    if (stopRequested()) return;
    kit_->run();
}

void MacTrayIcon::stop() {
    // Only the first stop asks the kit to quit; repeated calls do nothing.
    if (markStopped()) kit_->quit();
}

std::string MacTrayIcon::statusText() const {
    std::string text = "Tavrix is running";
    // The cast gives null for a null notifier as well as for one that is not a list, and both get
    // the default text.
    auto* list = dynamic_cast<NotifierList*>(notifier);
    if (!list) return text;
    for (NotifierInterface* member : list->notifiers) {
        // Asked before KeptMessages because one sink may be both, as StatusWidget is; its own full
        // text then wins over the last five lines. The first member with an answer ends the
        // search.
        if (auto* source = dynamic_cast<StatusTextSource*>(member)) return source->get_status_text();
        if (auto* kept = dynamic_cast<KeptMessages*>(member)) {
            std::vector<std::string> lines = kept->messages();
            if (lines.empty()) continue;
            std::size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
            std::string last;
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (i > from) last += '\n';
                last += lines[i];
            }
            return last;
        }
    }
    return text;
}

void MacTrayIcon::show_status() {
    if (!notifier) {
        env_.log->info("Show status clicked (notifier not available)");
        return;
    }
    show_status_modal(statusText());
    env_.log->info("Show status clicked - displayed macOS modal window");
}

// The script reads the status from the file, so only the path has to be escaped for an AppleScript
// string, whatever quotes or line feeds the status holds.
std::string MacTrayIcon::statusScript(const std::string& path) {
    const std::string more = indent + "    ";
    return "\n" +
           indent + "set statusText to read POSIX file \"" + appleScriptEscaped(path) + "\"\n" +
           "\n" +
           indent + "-- Create a native modal dialog with scrollable text area\n" +
           indent + "-- Using a more sophisticated approach for better text display\n" +
           indent + "set dialogResult to display dialog statusText with title \"Tavrix Status\" with icon note "
                    "buttons {\"OK\"} default button \"OK\" giving up after 0\n" +
           "\n" +
           indent + "-- If the dialog times out or fails, show an alternative\n" +
           indent + "if dialogResult is false then\n" +
           more + "display dialog \"Status information is available but too long for a simple dialog. "
                  "Please check the application logs.\" with title \"Tavrix Status\" with icon note buttons "
                  "{\"OK\"} default button \"OK\"\n" +
           indent + "end if\n" +
           indent;
}

std::string MacTrayIcon::shortened(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A UTF-8 continuation byte belongs to the character before it.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Reached at the first byte of the character after the limit, so the cut never splits one:
        // "aéb" with limit 2 stops at byte 3 and gives "aé...". Text of exactly `limit` characters
        // comes back unchanged.
        if (chars == limit) return text.substr(0, i) + "...";
        ++chars;
    }
    return text;
}

void MacTrayIcon::show_status_modal(const std::string& status_text) {
    const std::filesystem::path file = writeTemporaryText(env_.tempFolder, status_text);
    // Waits until the dialog is closed; the file must stay in place until then because osascript
    // reads it after it starts.
    DesktopProcessRunner::Result shown = env_.runner->run({"osascript", "-e", statusScript(file.string())}, dialogTimeout);
    if (shown.exitStatus != 0) kit_->alert("Tavrix Status", shortened(status_text), "OK");
    removeQuietly(file);
}

void MacTrayIcon::select_downloads_folder() {
    LoggerClass& log = *env_.log;
    try {
        DesktopProcessRunner::Result chosen = env_.runner->run(
            {"osascript", "-e", "POSIX path of (choose folder with prompt \"Change AFD folder for Tavrix\")"},
            dialogTimeout);
        // A dialog ended by the time-out also has a non-zero status and is treated like a
        // cancelled one: no setting changes.
        if (chosen.exitStatus != 0) {
            log.info("Change AFD folder cancelled by user");
            return;
        }
        const std::string path = trimmed(chosen.output);
        if (path.empty()) return;
        try {
            setDownloadsFolder(*env_.settings, finish_manager, path);
        } catch (const std::exception& e) {
            log.error("Failed to update config with selected downloads folder ", e.what());
        }
        kit_->notification("Tavrix", "Downloads folder set", path);
        log.info("Downloads folder set to " + path + " via tray menu");
    } catch (...) {
        log.error("Unexpected error while selecting downloads folder");
    }
}

}  // namespace tavrix
