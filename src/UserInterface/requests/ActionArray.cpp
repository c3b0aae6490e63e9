/*
 * Finds actions by a linear scan in table order, so an earlier entry hides a later one with the
 * same name; operator[] turns a null from find into an exception.
 */
#include "UserInterface/requests/ActionArray.h"

#include <stdexcept>
#include <string>

namespace tavrix {

ActionArray::ActionArray(std::vector<std::shared_ptr<Action>> actionArray)
    : actions(std::move(actionArray)) {}

std::shared_ptr<Action> ActionArray::find(std::string_view name) const {
    for (const auto& action : actions)
        if (action->answersTo(name)) return action;
    return nullptr;
}

Action& ActionArray::operator[](std::string_view name) const {
    auto action = find(name);
    if (!action) throw std::out_of_range("Action " + std::string(name) + " not found");
    // The table's own entry still owns the action after the local pointer goes, so the reference
    // lasts only while that entry does.
    return *action;
}

}  // namespace tavrix
