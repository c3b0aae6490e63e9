/*
 * Decodes the setup file, checks its name, gathers the connected meters that match the "device"
 * parameter and hands them all to one write call. The checks come first, so a bad request reaches
 * no meter.
 */
#include "requestActions/setSetup.h"

#include <memory>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "files/setupFile.h"
#include "foundation/LoggerClass.h"
#include "sessions/Device.h"

namespace tavrix {

setSetupAction::setSetupAction(StepCalculator dsc, LiveSources sources, std::chrono::milliseconds deadline)
    : LiveAction("setSetupAction", "setSetup", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc), sources),
      deadline_(deadline) {}

void setSetupAction::execute(Request& request, const ActionExtras&) {
    logger().warning("handling set Setup");
    const Json device = param(request, "device");
    const bool overwrite = isSet(param(request, "overwrite", false));
    const Json file = param(request, "file");
    if (!isSet(file)) {
        request.errors.emplace_back("The \"file\" parameter is missing");
        return;
    }
    // The file is decoded ahead of the device check, so a request lacking both parameters is told
    // about the file.
    const setupFile setup(base64Decode(file));
    if (!isSet(device)) {
        request.errors.emplace_back("The \"device\" parameter is missing");
        return;
    }
    // The name goes into the meter's commands: refused before any of them is sent.
    if (!setup.hasValidName()) {
        request.errors.emplace_back("The setup name is not valid");
        return;
    }
    // A number names every meter whose serial reads as it ("0123" and "123").
    std::vector<std::shared_ptr<Device>> meters;
    // The loop does not stop at the first match, since one number can select several meters.
    for (const auto& meter : kxDevices())
        if (meter->matches(device)) {
            noteUse(meter->serial());
            meters.push_back(meter);
        }
    // With no match the list is empty, and the error after the call tells the client.
    writeSetups(request, meters, setup, overwrite, deadline_);
    if (meters.empty()) request.errors.push_back("Device " + valueText(device) + " is not connected");
}

}  // namespace tavrix
