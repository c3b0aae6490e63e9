/*
 * Turns the request into one job per selected meter and hands all the jobs to MeterCommands, which
 * runs them against the deadline. Nothing is sent while the list is being built: each job does its
 * exchange only when it is called, and returns the meter's serial with the reply text.
 */
#include "requestActions/sendRawCommand.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "requestActions/MeterCommands.h"
#include "sessions/Device.h"

namespace tavrix {

sendRawCommandAction::sendRawCommandAction(StepCalculator dsc, LiveSources sources, std::chrono::milliseconds deadline)
    : LiveAction("sendRawCommandAction", "sendRawCommand", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc),
                 sources),
      deadline_(deadline) {}

void sendRawCommandAction::execute(Request& request, const ActionExtras&) {
    const Json devices = param(request, "devices");
    const Json command = param(request, "command");
    if (!isSet(command)) {
        request.errors.emplace_back("The \"command\" parameter is missing");
        return;
    }
    request.get_response()["Response"] = Json::array();
    std::vector<MeterCommands::Command> commands;
    for (const auto& entry : parse_devices(devices)) {
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;  // the weather station takes no meter commands
        noteUse(meter->serial());
        // Tested inside the loop, before any job has run, so a command that is not text reaches no
        // meter.
        if (!command.is_string()) throw std::invalid_argument("the command must be a text");
        const std::string text = command.get<std::string>();
        // Meter and text are captured by value: the job shares ownership of the meter and needs
        // nothing from this call's stack.
        commands.push_back({meter, text, [meter, text] {
                                // One exchange under the link's lock; the meter's poll waits meanwhile.
                                MeterReply reply;
                                reply.listed = Json{
                                    {"serial", meter->serial()},
                                    {"response", meter->connection()->connectionInterface()->read_singleStr(text)}};
                                return reply;
                            }});
    }
    MeterCommands::of(name).run(request, std::move(commands), deadline_);
}

}  // namespace tavrix
