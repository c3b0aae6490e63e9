#include "requestActions/BuiltinActions.h"

#include "requestActions/getVersion.h"

namespace tavrix {

std::vector<std::shared_ptr<Action>> builtinActions() {
    // Table order matters: the first entry that answers to a name wins. The actions of the
    // live, file, settings and update requests take their places here as they arrive.
    std::vector<std::shared_ptr<Action>> actions;
    actions.push_back(std::make_shared<getVersion>());
    return actions;
}

}  // namespace tavrix
