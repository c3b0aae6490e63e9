/*
 * Asks a new link for its type and subtype on construction; create() then builds the matching
 * object from the stored answers without asking again.
 */
#include "sessions/deviceFactory.h"

#include <utility>

#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "protocol/typeGetter.h"

namespace tavrix {

deviceFactory::deviceFactory(std::shared_ptr<ConnectionInterface> interface, Device::Environment environment)
    : interface_(std::move(interface)), environment_(std::move(environment)) {
    // Uses the members because the parameters have been moved from. If a getter throws, no factory
    // exists.
    type_ = _get_type(interface_, environment_.sleep);
    subtype_ = _get_subtype(interface_, environment_.sleep);
}

bool deviceFactory::isDock() const {
    // Both parts must fit: type "614" with subtype "1" becomes an ordinary meter session.
    return type_ == "614" && (subtype_ == "3" || subtype_ == "4" || subtype_ == "10" || subtype_ == "11");
}

deviceFactory::Product deviceFactory::create() {
    logger().info("Creating device type " + type_ + " subtype " + subtype_);
    if (isDock()) {
        logger().info("Dock detected");
        return makeDock(interface_, constants().dockListPeriod, environment_);
    }
    return std::make_shared<Device>(interface_, type_, subtype_, true, environment_);
}

}  // namespace tavrix
