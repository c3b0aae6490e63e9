#pragma once
// "getConfig": the whole settings tree, for any caller.
#include "UserInterface/requests/Action.h"

namespace tavrix {

class getConfigAction : public Action {
public:
    getConfigAction();
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
