/*
 * Keeps an action's access rule in step with its settings and matches request names. The rule
 * object's fields are const, so each setter stores its value and then builds a new rule from both
 * settings.
 */
#include "UserInterface/requests/Action.h"

#include <algorithm>

#include "foundation/LoggerClass.h"

namespace tavrix {

// The rule reads tokenRequire_ and wsOnly_, which are declared before requirements_ and so already
// hold their defaults here.
Action::Action(std::string_view className)
    : requirements_(std::make_unique<FunctionRequirements>(tokenRequire_, wsOnly_)) {
    logger().info("Action", className, "created");
}

Action::~Action() = default;

void Action::wsOnly(bool value) {
    wsOnly_ = value;
    requirements_ = std::make_unique<FunctionRequirements>(tokenRequire_, wsOnly_);
}

void Action::tokenRequire(EtokenRequireLevel level) {
    tokenRequire_ = level;
    requirements_ = std::make_unique<FunctionRequirements>(tokenRequire_, wsOnly_);
}

void Action::execute(Request&, const ActionExtras&) {}

bool Action::answersTo(std::string_view requestName) const {
    return name == requestName ||
           std::find(deprecatedNames.begin(), deprecatedNames.end(), requestName) != deprecatedNames.end();
}

}  // namespace tavrix
