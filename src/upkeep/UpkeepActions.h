#pragma once
// The action table with the update and Wi-Fi actions in their places: "installUpdate" right
// after "stopMeasurement", then "checkUpdate" and "downloadUpdate" at the end, and, in builds
// without alwaysToken, "setWifi" and "getWifi" last.
#include <memory>

#include "UserInterface/requests/InterpretInterface.h"

namespace tavrix {

class EventManager;
class updateDownloader;

InterpretInterface::ActionList withUpkeepActions(InterpretInterface::ActionList actions,
                                                 const std::shared_ptr<EventManager>& eventManager,
                                                 const std::shared_ptr<updateDownloader>& downloader,
                                                 bool alwaysToken);

// `builtins` extended with the upkeep actions at every build of the table.
InterpretInterface::TableBuilder upkeepTable(InterpretInterface::TableBuilder builtins,
                                             std::shared_ptr<EventManager> eventManager,
                                             std::shared_ptr<updateDownloader> downloader);

}  // namespace tavrix
