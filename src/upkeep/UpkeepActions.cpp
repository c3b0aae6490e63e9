/*
 * Builds the action list by placing the upkeep actions into a given one, at once or through a
 * builder that does so at each call. The same downloader goes to the check and the download
 * action, so both see one download state.
 */
#include "upkeep/UpkeepActions.h"

#include <algorithm>

#include "foundation/BuildParams.h"
#include "upkeep/WifiActions.h"
#include "upkeep/checkUpdate.h"
#include "upkeep/downloadUpdate.h"
#include "upkeep/updateAction.h"

namespace tavrix {

InterpretInterface::ActionList withUpkeepActions(InterpretInterface::ActionList actions,
                                                 const std::shared_ptr<EventManager>& eventManager,
                                                 const std::shared_ptr<updateDownloader>& downloader,
                                                 bool alwaysToken) {
    auto stop = std::find_if(actions.begin(), actions.end(),
                             [](const auto& a) { return a && a->name == "stopMeasurement"; });
    // insert() places before its iterator, hence the step past the match. Without a match the
    // iterator is end(), and the action is appended.
    if (stop != actions.end()) ++stop;
    actions.insert(stop, std::make_shared<updateAction>(eventManager));
    actions.push_back(std::make_shared<checkUpdateA>(downloader));
    actions.push_back(std::make_shared<downloadUpdateAction>(downloader));
    if (!alwaysToken) {
        actions.push_back(std::make_shared<setWifiAction>());
        actions.push_back(std::make_shared<getWifiAction>());
    }
    return actions;
}

InterpretInterface::TableBuilder upkeepTable(InterpretInterface::TableBuilder builtins,
                                             std::shared_ptr<EventManager> eventManager,
                                             std::shared_ptr<updateDownloader> downloader) {
    // The captures share ownership of the manager and the downloader for as long as the builder
    // lives; the built-in list and alwaysToken are read afresh at each call.
    return [builtins = std::move(builtins), eventManager = std::move(eventManager),
            downloader = std::move(downloader)] {
        return withUpkeepActions(builtins(), eventManager, downloader, buildParams().alwaysToken);
    };
}

}  // namespace tavrix
