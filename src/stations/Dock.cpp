/*
 * Polls a station from a detached thread and keeps dockedDevices_ in step with the serials it
 * reports. Each cycle goes from ask() through serialList() to checkForNew() and checkForRemove(),
 * and a list that does not parse changes no session. mutex_ guards the list and the two flags and
 * is released before link traffic, handlers and session shutdown. stationLock_ is a separate lock,
 * shared with the tunnels, that keeps the poll's commands apart from theirs on the one link. A
 * lost link surfaces as Disconnected in run(), which calls disconnected() and so ends the loop.
 */
#include "stations/Dock.h"

#include <algorithm>
#include <iostream>
#include <thread>
#include <utility>

#include "foundation/ErrorMessage.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "links/LinkErrors.h"
#include "protocol/typeGetter.h"
#include "sessions/ConnectedDevices.h"
#include "stations/dockedConnection.h"

namespace tavrix {

namespace {

constexpr std::size_t kMaxSerial = 32;

// Accepts 1 to 32 printable ASCII characters without blanks, leaving out '#', ';' and ',', which
// the station's own messages use as marks.
bool isSerial(std::string_view entry) {
    if (entry.empty() || entry.size() > kMaxSerial) return false;
    return std::all_of(entry.begin(), entry.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != '#' && c != ';' && c != ',';
    });
}

// The serials as a log line shows a list of texts: ['111', '222'].
std::string listText(const std::vector<std::string>& serials) {
    std::string out = "[";
    for (std::size_t i = 0; i < serials.size(); ++i) out += (i ? ", '" : "'") + serials[i] + "'";
    return out + "]";
}

}  // namespace

Dock::Dock(std::shared_ptr<ConnectionInterface> inter, int period) : Dock(std::move(inter), period, Options{}) {}

Dock::Dock(std::shared_ptr<ConnectionInterface> inter, int period, Options options)
    : period_(period), options_(std::move(options)), stationLock_(std::make_shared<std::timed_mutex>()) {
    // Checked before the first use below, which dereferences the link.
    if (!inter) throw std::invalid_argument("a docking station needs a link");
    try {
        // Asked on the bare link, because the logging proxy made below needs the serial for its
        // constructor.
        const std::string answer = inter->read_singleStr("#1,N?;");
        // Drops the four leading characters and the last one: "#1,N123;" has 8 characters, so
        // substr(4, 3) gives "123". An answer under 6 characters is kept whole.
        serial_ = answer.size() >= 6 ? answer.substr(4, answer.size() - 5) : answer;
    } catch (...) {
        logger().error("getting dock serial", errorMessage(std::current_exception()));
        serial_ = "-1";
    }
    inter_ = std::make_shared<LoggingConnection>(std::move(inter), serial_, "Dock");
    // Must come before any session is built: checkForNew dereferences the registry without a null
    // check.
    options_.sessions = options_.sessions.resolved();
}

std::optional<std::vector<std::string>> Dock::serialList(std::string_view answer) {
    // The prefix test comes first, so back() is never called on an empty answer.
    if (answer.substr(0, 5) != "#7,UL" || answer.back() != ';') return std::nullopt;
    std::vector<std::string> serials;
    if (answer == "#7,UL;") return serials;
    if (answer.size() < 7 || answer[5] != ',') return std::nullopt;
    // Cuts the six characters "#7,UL," and the closing ';'. From "#7,UL,111,0,111,222;" this
    // leaves "111,0,111,222", and the loop returns 111 and 222: the "0" is an empty place and the
    // second 111 a repeat.
    std::string_view rest = answer.substr(6, answer.size() - 7);
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        if (entry != "0") {
            // One bad entry rejects the whole list, since a partly read one could make a docked
            // meter look removed. An empty entry, as in "#7,UL,;", is bad too.
            if (!isSerial(entry)) return std::nullopt;
            if (std::find(serials.begin(), serials.end(), entry) == serials.end()) serials.emplace_back(entry);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return serials;
}

std::string Dock::ask(const std::string& command) {
    std::lock_guard station(*stationLock_);
    return inter_->read_single(command);
}

void Dock::clearQueue() {
    std::lock_guard station(*stationLock_);
    inter_->clear_queue();
}

void Dock::startPeriodicDock() {
    // The thread's own shared_ptr keeps the dock alive until run() returns, although nobody joins
    // the thread.
    auto self = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        // Set before the thread starts, so a waitStopped() right after this call cannot take the
        // poll for already ended.
        running_ = true;
    }
    std::thread([self] { self->run(); }).detach();
}

void Dock::run() {
    try {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
            }
            try {
                pollOnce();
            } catch (const Disconnected&) {
                // This sets stopping_, so the pause below returns at once and the next pass leaves
                // the loop.
                disconnected();
            } catch (...) {
                // Other failures cost only this cycle; polling goes on after the pause.
                logger().error("Dock periodic", errorMessage(std::current_exception()));
            }
            // The pause ends early only when the station is lost.
            std::unique_lock lock(mutex_);
            // The predicate is tested before sleeping, so a stop signalled since the check at the
            // top of the loop is not missed. The pause comes on top of the time the poll itself
            // took.
            cv_.wait_for(lock, std::chrono::seconds(period_), [&] { return stopping_; });
        }
        logger().warning("periodic dock check stopped");
    } catch (...) {
        std::cerr << "Dock poll thread: " << errorMessage(std::current_exception()) << std::endl;
    }
    {
        std::lock_guard lock(mutex_);
        // Reached after a normal stop and after an exception, so waitStopped() is released in both
        // cases.
        running_ = false;
    }
    cv_.notify_all();
}

void Dock::pollOnce() {
    const std::string answer = ask("#@0,7,UL;");
    // An answer of another kind is discarded and the queue cleared, so that it does not disturb
    // the next poll; the sessions stay as they are.
    if (answer.rfind("#7,UL", 0) != 0) {
        clearQueue();
        return;
    }
    const auto serials = serialList(answer);
    if (!serials) {
        logger().warning("dock list malformed: " + bytesRepr(answer));
        clearQueue();
        return;
    }
    checkForNew(*serials);
    checkForRemove(*serials);
}

void Dock::checkForNew(const std::vector<std::string>& serials) {
    ConnectedDevices& registry = *options_.sessions.registry;
    for (const auto& serial : serials) {
        {
            std::lock_guard lock(mutex_);
            // Looked at for each serial, because building a session takes link traffic and the
            // station may be lost meanwhile.
            if (stopping_) return;
            // A session that ended by itself (its meter stopped answering) only makes room.
            std::erase_if(dockedDevices_, [&](const std::shared_ptr<Device>& d) {
                return d->serial() == serial && !d->isConnected.load();
            });
            const bool docked = std::any_of(dockedDevices_.begin(), dockedDevices_.end(),
                                            [&](const std::shared_ptr<Device>& d) { return d->serial() == serial; });
            if (docked) continue;
        }
        // The registry may know the meter from elsewhere. It does not enter dockedDevices_, so
        // each later poll that lists it looks again.
        if (registry.has_device(std::string_view(serial))) continue;
        logger().info("new docked serial");
        dockedConnection::Options tunnel{options_.lockWait, options_.tunnelSleep};
        // The tunnel gets the same stationLock_ that ask() takes, so its traffic and the poll's
        // take turns on the link.
        auto link = std::make_shared<dockedConnection>(inter_, serial, stationLock_, tunnel);
        try {
            const std::string type = _get_type(link, options_.sessions.sleep);
            const std::string subtype = _get_subtype(link, options_.sessions.sleep);
            logger().infoType("connection", "Docked device type " + type + " subtype " + subtype);
            auto session = std::make_shared<Device>(link, type, subtype, true, options_.sessions);
            try {
                if (!newDevicehandler) throw std::runtime_error("no handler for new docked meters");
                newDevicehandler(session);
            } catch (...) {
                // Half handed over, it would stand for a meter that nobody polls.
                session->disconnected();
                throw;
            }
            // Reading stopping_ and adding to the list under one lock leaves no gap: either
            // disconnected() finds the session in its copy, or the flag is seen here and the
            // session is ended below.
            bool stopped;
            {
                std::lock_guard lock(mutex_);
                stopped = stopping_;
                if (!stopped) dockedDevices_.push_back(session);
            }
            if (stopped) session->disconnected();  // the station went while it was being built
        } catch (...) {
            // A failure stays with its meter: the loop goes on to the next serial, and this one is
            // tried again on the next poll that lists it.
            logger().error("Creating docked device with serial " + serial + " failed",
                           errorMessage(std::current_exception()));
        }
    }
}

void Dock::checkForRemove(const std::vector<std::string>& serials) {
    logger().info("dock checking for remove");
    // Loops over a copy, so erasing from dockedDevices_ below does not upset the iteration.
    for (const auto& session : dockedDevices()) {
        const bool gone = std::find(serials.begin(), serials.end(), session->serial()) == serials.end();
        logger().info("dock checking for remove", session->serial());
        logger().info(listText(serials));
        logger().info(gone);
        if (!gone) continue;
        logger().infoType("connection", "Docked device remove " + session->serial());
        // An ended session only leaves the list: the registry may hold another with its serial.
        if (session->isConnected.load()) {
            if (removedDeviceHandler) removedDeviceHandler(session);
            else session->disconnected();
        }
        // Locked only after the handler has returned: mutex_ is not recursive, and a handler that
        // calls dockedDevices() would otherwise deadlock.
        std::lock_guard lock(mutex_);
        // Compares pointers, not serials, so another session with the same serial would stay.
        std::erase(dockedDevices_, session);
    }
}

void Dock::disconnected() {
    if (!claimDisconnect()) return;
    std::vector<std::shared_ptr<Device>> sessions;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the copy, so checkForNew adds no session after the copy was
        // taken.
        stopping_ = true;
        sessions = dockedDevices_;
    }
    cv_.notify_all();
    // Runs without mutex_, so ending a session may call back into the dock.
    for (const auto& session : sessions) session->disconnected();
    logger().infoType("connection", "Dock disconnected");
    if (endedHandler) endedHandler();
}

std::vector<std::shared_ptr<Device>> Dock::dockedDevices() const {
    std::lock_guard lock(mutex_);
    return dockedDevices_;
}

bool Dock::waitStopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !running_; });
}

}  // namespace tavrix
