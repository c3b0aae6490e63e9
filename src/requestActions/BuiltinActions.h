#pragma once
// The built-in request actions in table order; the interpreter makes them anew at every build
// of its table.
#include <memory>
#include <vector>

#include "UserInterface/requests/Action.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "requestActions/LiveAction.h"

namespace tavrix {

class EventManager;

// The actions that change running services announce it on `eventManager`; the actions on meters
// find them in `sources` (the service's own where left empty, as in the service).
std::vector<std::shared_ptr<Action>> builtinActions(const std::shared_ptr<EventManager>& eventManager,
                                                    LiveSources sources = {});
// The interpreter's table builder over one event bus.
InterpretInterface::TableBuilder builtinTable(std::shared_ptr<EventManager> eventManager, LiveSources sources = {});

}  // namespace tavrix
