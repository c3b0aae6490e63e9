/*
 * Sends the erase command to each connected meter that matches the "device" parameter and turns
 * the outcome into a response, a warning or an error. execute first collects one command per
 * matching meter, then hands them all to MeterCommands together with the deadline given at
 * construction. Each command holds its meter by shared pointer, so the meter object stays alive
 * until the command is done with it.
 */
#include "requestActions/eraseDiskAction.h"

#include <optional>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "files/Downloader.h"
#include "foundation/LoggerClass.h"
#include "protocol/connectionHelper.h"
#include "sessions/Device.h"

namespace tavrix {

eraseDiskAction::eraseDiskAction(StepCalculator dsc, LiveSources sources, std::chrono::milliseconds deadline)
    : LiveAction("eraseDiskAction", "eraseDisk", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc), sources),
      deadline_(deadline) {}

void eraseDiskAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling erase disk");
    try {
        const Json device = param(request, "device");
        if (!isSet(device)) {
            request.errors.push_back("The \"device\" parameter is missing");
            return;
        }
        // A number names every meter whose serial reads as it ("0123" and "123").
        std::vector<MeterCommands::Command> commands;
        for (const auto& meter : kxDevices()) {
            if (!meter->matches(device)) continue;
            noteUse(meter->serial());
            commands.push_back(
                {meter, "erase", [meter] {
                     // Three outcomes are told apart: no value means the meter gave no answer and
                     // is only a warning, as the erase may still be going on; true is the
                     // confirmation; false is a refusal and becomes an error.
                     MeterReply reply;
                     try {
                         // The meter may take up to 15 s; its link stays locked meanwhile.
                         const std::optional<bool> erased = meter->connection()->eraseDisk();
                         if (!erased)
                             reply.warnings.push_back("Erasing disk may take a while, device might be unresponsive");
                         else if (*erased)
                             reply.merged.push_back(Json{{"Response", {{"message", "Working directory erased"}}}});
                         else
                             reply.errors.push_back("error erasing working directory, is measurement stopped?");
                     } catch (...) {
                         logger().error("Error erase disk " + failureText(std::current_exception()));
                         // Logged here, then passed on to whoever runs the command, so a failed
                         // link is not mistaken for an empty reply.
                         throw;
                     }
                     return reply;
                 }});
        }
        // Nothing was sent to any meter: say so rather than answer "ok".
        const bool found = !commands.empty();
        // The list is moved away here, so `found` has to be taken before this call.
        MeterCommands::of(name).run(request, std::move(commands), deadline_);
        if (!found) request.errors.push_back("Device not found");
    } catch (...) {
        logger().error("erase disk error " + failureText(std::current_exception()));
        throw;
    }
}

}  // namespace tavrix
