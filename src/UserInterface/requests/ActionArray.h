#pragma once
// The table of request actions, looked up by request name or older name; the first entry in
// table order that answers to a name wins.
#include <memory>
#include <string_view>
#include <vector>

#include "UserInterface/requests/Action.h"

namespace tavrix {

// Not locked: the interpreter shares a table only as an unchanging snapshot.
class ActionArray {
public:
    explicit ActionArray(std::vector<std::shared_ptr<Action>> actionArray = {});

    std::vector<std::shared_ptr<Action>> actions;

    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // The first action that answers to `name`, or null.
    std::shared_ptr<Action> find(std::string_view name) const;
    // The same; throws std::out_of_range("Action <name> not found") when none does.
    Action& operator[](std::string_view name) const;
    void append(std::shared_ptr<Action> action) { actions.push_back(std::move(action)); }
};

}  // namespace tavrix
