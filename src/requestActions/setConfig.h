#pragma once
// "setConfig": lays a client's settings over the current ones (or resets them to the built-in
// defaults), saves them, and announces on the event bus which running services must restart
// or stop, and, on request, that the WebSocket clients reload their interface.
#include <memory>

#include "UserInterface/requests/Action.h"
#include "foundation/JsonText.h"

namespace tavrix {

class Config;
class EventManager;

class setConfigAction : public Action {
public:
    // Works on the service's settings store.
    explicit setConfigAction(std::shared_ptr<EventManager> eventManager);
    // The same over a settings store of its own (tests).
    setConfigAction(std::shared_ptr<EventManager> eventManager, Config& settings);

    void execute(Request& request, const ActionExtras& extras) override;

    // Where the action announces its events.
    const std::shared_ptr<EventManager> eventManager;

private:
    // One event per watched service whose settings differ; `appChanges` is the "app" member
    // of the difference between the old and the new tree.
    void announceChanges(const Json& appChanges);

    Config& settings_;
};

}  // namespace tavrix
