#include "requestActions/sendRawCommand.h"

#include <stdexcept>

#include "UserInterface/requests/Request.h"
#include "sessions/Device.h"

namespace tavrix {

sendRawCommandAction::sendRawCommandAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("sendRawCommandAction", "sendRawCommand", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc),
                 sources) {}

void sendRawCommandAction::execute(Request& request, const ActionExtras&) {
    const Json devices = param(request, "devices");
    const Json command = param(request, "command");
    if (!isSet(command)) {
        request.errors.emplace_back("The \"command\" parameter is missing");
        return;
    }
    request.get_response()["Response"] = Json::array();
    for (const auto& entry : parse_devices(devices)) {
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;  // the weather station takes no meter commands
        noteUse(meter->serial());
        if (!command.is_string()) throw std::invalid_argument("the command must be a text");
        // One exchange under the link's lock; the meter's poll waits meanwhile.
        const std::string answer =
            meter->connection()->connectionInterface()->read_singleStr(command.get<std::string>());
        request.get_response()["Response"].push_back(Json{{"serial", meter->serial()}, {"response", answer}});
    }
}

}  // namespace tavrix
