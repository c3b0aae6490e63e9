#pragma once
// The built-in request actions in table order; the interpreter makes them anew at every build
// of its table.
#include <memory>
#include <vector>

#include "UserInterface/Action.h"

namespace tavrix {

std::vector<std::shared_ptr<Action>> builtinActions();

}  // namespace tavrix
