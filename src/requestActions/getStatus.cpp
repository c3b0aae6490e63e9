#include "requestActions/getStatus.h"

#include "UserInterface/Request.h"
#include "sessions/Device.h"

namespace tavrix {

getStatusAction::getStatusAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("getStatusAction", "getStatus", liveReadLevel(), std::move(dsc), sources) {}

void getStatusAction::execute(Request& request, const ActionExtras&) {
    // The answer carries a list whatever happens below.
    request.get_response()["Response"] = Json::array();
    for (const auto& entry : parse_devices(param(request, "devices"))) {
        // The weather station has no status of its own.
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;
        noteUse(meter->serial());
        request.get_response()["Response"].push_back(meter->get_device_status());
    }
}

}  // namespace tavrix
