/*
 * Assembles the list of request actions and gives each one the collaborators it works with.
 * Actions on meters receive the step calculator or file services together with the live sources,
 * settings actions receive the event bus, and the store actions receive the download engine or a
 * null in its place. builtinTable wraps the same assembly in a callable, so the list can be made
 * again whenever the interpreter asks. No action object is kept here between two builds.
 */
#include "requestActions/BuiltinActions.h"

#include "requestActions/PasswordHelper.h"
#include "requestActions/copySetup.h"
#include "requestActions/getConfig.h"
#include "requestActions/getHistoricalResults.h"
#include "requestActions/getHistoricalSpectrum.h"
#include "requestActions/getMqttConfig.h"
#include "requestActions/getMqttTopicList.h"
#include "requestActions/getResults.h"
#include "requestActions/getSetup.h"
#include "requestActions/getSpectrum.h"
#include "requestActions/getStatus.h"
#include "requestActions/getVersion.h"
#include "requestActions/login.h"
#include "requestActions/logout.h"
#include "requestActions/sendRawCommand.h"
#include "requestActions/setConfig.h"
#include "requestActions/setMqttConfig.h"
#include "requestActions/setNewPassword.h"
#include "requestActions/setSetup.h"
#include "requestActions/startMeasurement.h"
#include "requestActions/stopMeasurement.h"
#include "requestActions/GetDeviceFiles.h"
#include "requestActions/downloadFileAction.h"
#include "requestActions/downloadMultiple.h"
#include "requestActions/deleteFileAction.h"
#include "requestActions/eraseDiskAction.h"
#include "requestActions/setAfdConfig.h"
#include "autoFileDownload/AutoDownloadStore.h"
#include "autoFileDownload/LocalStore.h"
#include "requestActions/GetDbFiles.h"
#include "requestActions/deleteFileAfdAction.h"
#include "requestActions/downloadFileAfdAction.h"

namespace tavrix {

std::vector<std::shared_ptr<Action>> builtinActions(const std::shared_ptr<EventManager>& eventManager,
                                                    LiveSources sources) {
    // Table order matters: the first entry that answers to a name wins. The actions of the
    // live, file, settings and update requests take their places here as they arrive.
    std::vector<std::shared_ptr<Action>> actions;
    // Fetched once per build and handed to each action below that takes a step calculator, so one
    // table works with the result of a single call.
    const auto dsc = LiveAction::serviceStepCalculator();
    actions.push_back(std::make_shared<copySetupAction>(dsc, sources));
    actions.push_back(std::make_shared<getConfigAction>());
    actions.push_back(std::make_shared<GetResultsAction>(dsc, sources));
    actions.push_back(std::make_shared<getSetupAction>(dsc, sources));
    actions.push_back(std::make_shared<getSpectrumAction>(dsc, sources));
    actions.push_back(std::make_shared<getStatusAction>(dsc, sources));
    // This helper belongs to the login action alone; the new-password action below is given a
    // separate one, so the two share no state through the helper object.
    actions.push_back(std::make_shared<loginAction>(std::make_shared<PasswordHelper>()));
    actions.push_back(std::make_shared<logoutAction>());
    actions.push_back(std::make_shared<sendRawCommandAction>(dsc, sources));
    // The bus comes from the caller and must be the one the running services listen on, or a
    // changed setting is announced where nobody hears it.
    actions.push_back(std::make_shared<setConfigAction>(eventManager));
    actions.push_back(std::make_shared<setNewPasswordAction>(std::make_shared<PasswordHelper>(), eventManager));
    actions.push_back(std::make_shared<setSetupAction>(dsc, sources));
    actions.push_back(std::make_shared<startMeasurementAction>(dsc, sources));
    actions.push_back(std::make_shared<stopMeasurementAction>(dsc, sources));
    actions.push_back(std::make_shared<getVersion>());
    actions.push_back(std::make_shared<getMqttConfigAction>());
    actions.push_back(std::make_shared<getHistoricalResultsAction>(dsc, sources));
    actions.push_back(std::make_shared<getHistoricalSpectrumAction>(dsc, sources));
    actions.push_back(std::make_shared<GetDeviceFiles>(dsc, sources));
    // The two download actions take a default-made FileServices in the place where their
    // neighbours take the step calculator, each its own object.
    actions.push_back(std::make_shared<downloadFileAction>(FileServices{}, sources));
    actions.push_back(std::make_shared<downloadMultiple>(FileServices{}, sources));
    actions.push_back(std::make_shared<deleteFileAction>(dsc, nullptr, sources));
    actions.push_back(std::make_shared<eraseDiskAction>(dsc, sources));
    actions.push_back(std::make_shared<mqttTopicList>());
    actions.push_back(std::make_shared<setMqttConfigAction>(eventManager));
    // The automatic download's engine, as the service installed it (none when it could not be built).
    actions.push_back(std::make_shared<setAfdConfigAction>(serviceStore().store));
    // The null stands where a LocalStore could be given. GetDbFiles keeps it and passes it to
    // storeFiles::engineOr at each request, whereas the setAfdConfig entry above is given the
    // store that is installed while the table is being built.
    actions.push_back(std::make_shared<GetDbFiles>(nullptr, sources));
    actions.push_back(std::make_shared<downloadFileAfdAction>(nullptr, sources));
    actions.push_back(std::make_shared<deleteFileAfdAction>(nullptr, sources));
    return actions;
}

// An action added to builtinActions reaches the interpreter through this builder without further
// registration.
InterpretInterface::TableBuilder builtinTable(std::shared_ptr<EventManager> eventManager, LiveSources sources) {
    // Both captures are held by value: the builder keeps its own share of the event bus and its
    // own copy of the sources, so it can be called after this function has returned, and
    // repeatedly. Capturing by reference would leave it with dangling parameters.
    return [eventManager = std::move(eventManager), sources] { return builtinActions(eventManager, sources); };
}

}  // namespace tavrix
