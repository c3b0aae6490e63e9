/*
 * Looks for the first connected meter that matches the request's "device" value, downloads its
 * setup over the meter's own connection and adds the bytes to the answer as Base64. A missing
 * parameter, an unmatched device and a download without a result each become a request error. An
 * exception is logged with its class name and then passed on to the caller.
 */
#include "requestActions/getSetup.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "UserInterface/requests/Request.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "sessions/Device.h"

namespace tavrix {

namespace {

// The class name of a failure for the log ("Disconnected", "std::out_of_range").
std::string failureKind(const std::exception& e) {
    // typeid on a reference to a polymorphic class gives the thrown object's real class, not
    // std::exception.
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangler allocates its text with malloc, so it must be released with std::free and not
    // with delete.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string kind = status == 0 && readable ? readable.get() : mangled;
    const std::string ours = "tavrix::";
    // rfind with position 0 matches only at the start: "tavrix::Disconnected" becomes
    // "Disconnected", while "std::out_of_range" stays whole.
    if (kind.rfind(ours, 0) == 0) kind.erase(0, ours.size());
    return kind;
}

std::string serialList(const std::vector<std::shared_ptr<Device>>& meters) {
    std::string out = "[";
    // Two meters give ['A1', 'B2'], and an empty list gives [].
    for (std::size_t i = 0; i < meters.size(); ++i) out += (i ? ", '" : "'") + meters[i]->serial() + "'";
    return out + "]";
}

}  // namespace

getSetupAction::getSetupAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("getSetupAction", "getSetup", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc), sources) {}

void getSetupAction::execute(Request& request, const ActionExtras&) {
    const Json device = param(request, "device");
    // Made before the try block because the handler at the end needs it too.
    const std::string deviceText = valueText(device);
    try {
        logger().info("getSetup: requested for device=" + deviceText);
        if (!isSet(device)) {
            request.errors.emplace_back("The \"device\" parameter is missing");
            return;
        }
        const auto meters = kxDevices();
        for (const auto& meter : meters) {
            // The first match decides: each path below it leaves the method.
            if (!meter->matches(device)) continue;
            logger().info("getSetup: device " + deviceText + " found (type=" + meter->type() +
                          ", connected=" + logText(meter->isConnected.load()) + ")");
            noteUse(meter->serial());
            const auto setup = meter->connection()->downloadSetup();
            if (!setup) {
                logger().error("getSetup: downloadSetup returned None for device " + deviceText +
                               " \u2014 device may be unresponsive");
                request.errors.emplace_back("Failed to download setup from device (timeout or connection error)");
                return;
            }
            logger().info("getSetup: success for device " + deviceText + ", setup size=" +
                          std::to_string(setup->size()) + " bytes");
            request.add_to_Response(Json{{"Response", {{"setupfile", base64Encode(*setup)}}}});
            return;
        }
        logger().warning("getSetup: device " + deviceText + " not found in connected devices (available: " +
                         serialList(meters) + ")");
        request.errors.push_back("Device " + deviceText + " is not connected");
    } catch (const std::exception& e) {
        logger().error("getSetup: error for device " + deviceText + ": " + failureKind(e) + ": " + e.what());
        // Logged here for the device's name, then rethrown so the caller still sees the failure.
        throw;
    }
}

}  // namespace tavrix
