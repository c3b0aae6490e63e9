/*
 * Maps a meter type text to a function that builds the matching helper class. The constructor
 * fills the map once, and createConnection looks the type up and falls back to the base helper.
 * The base constructor queries the serial, so a creation call already talks over the link and can
 * take as long as that query does.
 */
#include "protocol/connectionFactory.h"

#include <utility>

#include "foundation/LoggerClass.h"
#include "protocol/KX612ConnectionHelper.h"
#include "protocol/KX614ConnectionHelper.h"
#include "protocol/KX621ConnectionHelper.h"
#include "protocol/KX633ConnectionHelper.h"
#include "protocol/KX671ConnectionHelper.h"
#include "protocol/KX673ConnectionHelper.h"
#include "protocol/KX677ConnectionHelper.h"
#include "protocol/KX679ConnectionHelper.h"
#include "protocol/KX683ConnectionHelper.h"
#include "protocol/KX684ConnectionHelper.h"

namespace tavrix {

namespace {

// Gives each class's construction the same signature, so that helper_map can hold plain function
// pointers. The pointer returned is to the base class.
template <class Helper>
std::shared_ptr<connectionHelper> make(std::shared_ptr<ConnectionInterface> link, LogEnablerPtr logController,
                                       HelperTiming timing) {
    return std::make_shared<Helper>(std::move(link), std::move(logController), std::move(timing));
}

}  // namespace

connectionFactory::connectionFactory() {
    const std::pair<const char*, HelperClass> types[] = {
        {"614", {"KX614ConnectionHelper", &make<KX614ConnectionHelper>}},
        {"633", {"KX633ConnectionHelper", &make<KX633ConnectionHelper>}},
        {"677", {"KX677ConnectionHelper", &make<KX677ConnectionHelper>}},
        {"679", {"KX679ConnectionHelper", &make<KX679ConnectionHelper>}},
        {"621", {"KX621ConnectionHelper", &make<KX621ConnectionHelper>}},
        {"673", {"KX673ConnectionHelper", &make<KX673ConnectionHelper>}},
        {"671", {"KX671ConnectionHelper", &make<KX671ConnectionHelper>}},
        {"612", {"KX612ConnectionHelper", &make<KX612ConnectionHelper>}},
        {"683", {"KX683ConnectionHelper", &make<KX683ConnectionHelper>}},
        {"684", {"KX684ConnectionHelper", &make<KX684ConnectionHelper>}},
    };
    for (const auto& [type, helperClass] : types) helper_map[type] = helperClass;
}

// Shared by the calls that pass no switch, and separate from the base class's own default.
const LogEnablerPtr& connectionFactory::defaultLogEnabler() {
    static const LogEnablerPtr shared = std::make_shared<LogEnabler>();
    return shared;
}

std::shared_ptr<connectionHelper> connectionFactory::createConnection(
    const std::string& device_type, std::shared_ptr<ConnectionInterface> connectionInterface,
    LogEnablerPtr logController, HelperTiming timing) {
    auto found = helper_map.find(device_type);
    if (found == helper_map.end()) {
        logger().warning("Unsupported device type: " + device_type + ", using base helper");
        // The null switch makes the base constructor choose its own default, so a logController
        // given by the caller is not used for an unknown type.
        return std::make_shared<connectionHelper>(std::move(connectionInterface), nullptr, std::move(timing));
    }
    logger().info("helper_class: " + found->second.name);
    // The arguments are moved on, so the link pointer must not be used here after this call.
    return found->second.make(std::move(connectionInterface), std::move(logController), std::move(timing));
}

std::shared_ptr<connectionHelper> connectionFactory::getDefaultConnection(
    std::shared_ptr<ConnectionInterface> connectionInterface, HelperTiming timing) {
    return std::make_shared<connectionHelper>(std::move(connectionInterface), nullptr, std::move(timing));
}

}  // namespace tavrix
