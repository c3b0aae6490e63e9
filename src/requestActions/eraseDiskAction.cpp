#include "requestActions/eraseDiskAction.h"

#include "UserInterface/requests/Request.h"
#include "files/Downloader.h"
#include "foundation/LoggerClass.h"
#include "protocol/connectionHelper.h"
#include "sessions/Device.h"

namespace tavrix {

eraseDiskAction::eraseDiskAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("eraseDiskAction", "eraseDisk", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc), sources) {}

void eraseDiskAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling erase disk");
    try {
        const Json device = param(request, "device");
        if (!isSet(device)) {
            request.errors.push_back("The \"device\" parameter is missing");
            return;
        }
        bool found = false;
        for (const auto& meter : kxDevices()) {
            if (!meter->matches(device)) continue;
            found = true;
            try {
                noteUse(meter->serial());
                // The meter may take up to 15 s; its link stays locked meanwhile.
                const std::optional<bool> erased = meter->connection()->eraseDisk();
                if (!erased)
                    request.warnings.push_back("Erasing disk may take a while, device might be unresponsive");
                else if (*erased)
                    request.add_to_Response(Json{{"Response", {{"message", "Working directory erased"}}}});
                else
                    request.errors.push_back("error erasing working directory, is measurement stopped?");
            } catch (...) {
                logger().error("Error erase disk " + failureText(std::current_exception()));
                throw;
            }
        }
        // Nothing was sent to any meter: say so rather than answer "ok".
        if (!found) request.errors.push_back("Device not found");
    } catch (...) {
        logger().error("erase disk error " + failureText(std::current_exception()));
        throw;
    }
}

}  // namespace tavrix
