/*
 * Keeps a list of callbacks for each event behind one mutex and runs them on the thread that
 * triggers the event. Ids come from one counter shared by all events, so no two registrations get
 * the same one.
 */
#include "foundation/EventManager.h"

#include <iostream>
#include <stdexcept>

namespace tavrix {

EventManager::EventManager() : EventManager(std::cout) {}

EventManager::EventManager(std::ostream& out) : out_(out) {}

EventManager::CallbackId EventManager::registerCallback(EventName event, Callback callback) {
    if (!isEventName(event)) throw std::invalid_argument("Wrong event type");
    std::lock_guard lock(mutex_);
    CallbackId id = nextId_++;
    callbacks_[event].push_back(Entry{id, std::move(callback)});
    return id;
}

void EventManager::unregister(EventName event, CallbackId id) {
    std::lock_guard lock(mutex_);
    auto list = callbacks_.find(event);
    if (list == callbacks_.end()) return;
    auto& entries = list->second;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->id == id) {
            // The list stays in the map even when emptied, so removing the same id twice throws
            // instead of returning quietly.
            entries.erase(it);
            return;
        }
    }
    throw std::invalid_argument("Callback not registered");
}

void EventManager::trigger(EventName event, const Json& args) {
    std::vector<Entry> entries;
    {
        // Called from the copy, without the lock, so a callback may register or trigger.
        std::lock_guard lock(mutex_);
        auto list = callbacks_.find(event);
        if (list == callbacks_.end()) return;
        entries = list->second;
    }
    // Works on the copy: a callback removed during this round still runs, and one added waits for
    // the next trigger.
    for (const auto& entry : entries) {
        std::string failure;
        try {
            entry.callback(args);
            // Skips the report below; a failure is printed and the remaining callbacks still run.
            continue;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        out_ << "Error in callback for EventName." << eventMemberName(event) << ": " << failure << std::endl;
    }
}

}  // namespace tavrix
