#pragma once
// The one request dispatcher: finds the action by request name, checks the session token
// and the action's access rule, runs it, turns failures into error texts and completes the
// response.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "UserInterface/requests/Action.h"
#include "UserInterface/requests/ActionArray.h"

namespace tavrix {

class Request;
class TokenManager;

class InterpretInterface {
public:
    using ActionList = std::vector<std::shared_ptr<Action>>;
    // Makes the built-in actions anew, in table order (the layer that knows every action
    // class supplies it).
    using TableBuilder = std::function<ActionList()>;

    // Builds the table at once; a failing builder reaches the caller.
    explicit InterpretInterface(TableBuilder buildBuiltins);
    // The same with a token table of its own (tests).
    InterpretInterface(TableBuilder buildBuiltins, TokenManager& tokens);

    // Builds the built-in actions anew and publishes them, followed by every appended action,
    // in one swap: a lookup sees the old table or the new one, never a part. A failing
    // builder leaves the old table in place and reaches the caller.
    void initActionArray();
    // Adds an action behind the table; it stays there across rebuilds.
    void append(std::shared_ptr<Action> action);

    // The current table (an unchanging snapshot).
    std::shared_ptr<const ActionArray> actions() const;
    // The first action that answers to `name` in the current table, or null.
    std::shared_ptr<Action> find(std::string_view name) const;

    // Interprets one request and returns it, completed. `extras` reach the action unchanged.
    Request& interpret_Request(Request& request, const ActionExtras& extras = {});

private:
    TableBuilder buildBuiltins_;
    TokenManager& tokens_;
    std::mutex buildMutex_;  // serialises rebuilds and appends
    ActionList appended_;
    mutable std::mutex tableMutex_;  // guards the pointer only
    std::shared_ptr<const ActionArray> table_;
};

}  // namespace tavrix
