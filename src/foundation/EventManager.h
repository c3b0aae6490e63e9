#pragma once
// The in-process event bus: callbacks per named event.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/EventName.h"
#include "foundation/JsonText.h"

namespace tavrix {

class EventManager {
public:
    // Every event's arguments travel in one JSON value (an object of named arguments).
    using Callback = std::function<void(const Json& args)>;
    using CallbackId = std::uint64_t;

    // Failing callbacks are reported on `out` (standard output by default).
    EventManager();
    explicit EventManager(std::ostream& out);

    // Appends `callback` to the event's list; the id identifies this registration.
    // Throws std::invalid_argument("Wrong event type") for a value outside EventName.
    CallbackId registerCallback(EventName event, Callback callback);
    // Removes that registration. Nothing happens for an event that never had one;
    // throws std::invalid_argument for an unknown id of an event that has a list.
    void unregister(EventName event, CallbackId id);
    // Calls the event's callbacks in registration order on this thread.
    void trigger(EventName event, const Json& args = Json::object());

private:
    struct Entry {
        CallbackId id;
        Callback callback;
    };
    std::ostream& out_;
    std::mutex mutex_;
    std::map<EventName, std::vector<Entry>> callbacks_;
    CallbackId nextId_ = 1;
};

}  // namespace tavrix
