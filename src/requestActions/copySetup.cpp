/*
 * Copies a setup in two stages: it downloads the source meter's setup, then hands it with the list
 * of matching target meters to writeSetups. Each check that can refuse the request stands before
 * that call, so a refused request has written to no meter.
 */
#include "requestActions/copySetup.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "UserInterface/requests/Request.h"
#include "files/setupFile.h"
#include "foundation/LoggerClass.h"
#include "sessions/Device.h"

namespace tavrix {

copySetupAction::copySetupAction(StepCalculator dsc, LiveSources sources, std::chrono::milliseconds deadline)
    : LiveAction("copySetupAction", "copySetup", EtokenRequireLevel::requireOnAccessPoint, std::move(dsc), sources),
      deadline_(deadline) {}

void copySetupAction::execute(Request& request, const ActionExtras&) {
    try {
        logger().warning("handling copy Setup");
        const Json source = param(request, "sourceDevice");
        const Json targets = param(request, "targetDevices");
        const bool overwrite = isSet(param(request, "overwrite"));
        // The targets are checked first, so a request without both parameters gets only this
        // error.
        if (!isSet(targets)) {
            request.errors.emplace_back("The \"targetDevices\" parameter is missing");
            return;
        }
        if (!isSet(source)) {
            request.errors.emplace_back("The \"device\" parameter is missing");
            return;
        }

        // Every meter that answers to the source serial is read; the last one read counts.
        std::optional<setupFile> setup;
        for (const auto& meter : kxDevices()) {
            if (!meter->matches(source)) continue;
            noteUse(meter->serial());
            auto bytes = meter->connection()->downloadSetup();
            if (bytes)
                setup.emplace(std::move(bytes));
            else
                setup.reset();
        }
        // The first test covers both no matching meter and an empty last download; the second
        // covers a setupFile that was built but evaluates to false.
        if (!setup || !*setup) {
            logger().error("Getting source setup failed");
            request.errors.emplace_back("Getting source setup failed");
            return;
        }
        // The name goes into the targets' commands: refused before any of them is sent.
        if (!setup->hasValidName()) {
            request.errors.emplace_back("The setup name is not valid");
            return;
        }

        std::vector<std::shared_ptr<Device>> listed;
        // The loop runs over meters, not over the given targets, so a meter named twice is listed
        // once. A target that matches no connected meter adds nothing to the list and raises no
        // error here.
        for (const auto& meter : kxDevices()) {
            if (!targets.is_array()) throw std::invalid_argument("the target devices must be a list");
            if (std::any_of(targets.begin(), targets.end(), [&](const Json& item) { return meter->matches(item); }))
                listed.push_back(meter);
        }
        writeSetups(request, listed, *setup, overwrite, deadline_);
    } catch (const std::exception& e) {
        logger().error("copy setup error", e.what());
        // The interpreter answers it with its general failure text.
        throw;
    }
}

}  // namespace tavrix
