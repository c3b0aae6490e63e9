#pragma once
// "getVersion": the program's version text, for any caller.
#include "UserInterface/requests/Action.h"

namespace tavrix {

class getVersion : public Action {
public:
    getVersion();
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
