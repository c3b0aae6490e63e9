#include "requestActions/getStatus.h"

#include <future>
#include <utility>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "sessions/Device.h"

namespace tavrix {

getStatusAction::getStatusAction(StepCalculator dsc, LiveSources sources, std::chrono::milliseconds deadline)
    : LiveAction("getStatusAction", "getStatus", liveReadLevel(), std::move(dsc), sources), deadline_(deadline) {}

void getStatusAction::execute(Request& request, const ActionExtras&) {
    // The answer carries a list whatever happens below.
    request.get_response()["Response"] = Json::array();
    std::vector<std::pair<std::shared_ptr<Device>, std::shared_future<Json>>> asks;
    for (const auto& entry : parse_devices(param(request, "devices"))) {
        // The weather station has no status of its own.
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;
        asks.emplace_back(meter, meter->askStatus());
    }
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    for (auto& [meter, ask] : asks) {
        noteUse(meter->serial());
        // A read that failed fails the request after the meters before it, as it always did.
        if (ask.wait_until(deadline) == std::future_status::ready)
            request.get_response()["Response"].push_back(ask.get());
        else
            request.get_response()["Response"].push_back(meter->knownStatus());
    }
}

}  // namespace tavrix
