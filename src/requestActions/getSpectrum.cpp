/*
 * For each selected meter, takes the latest measurement from the store, asks it for its spectrum,
 * converts the values to the display unit and appends the result to the "Response" list. A meter
 * without a usable spectrum is skipped without an error, so the list can be shorter than the
 * selection.
 */
#include "requestActions/getSpectrum.h"

#include <stdexcept>

#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "UserInterface/requests/Request.h"
#include "sessions/Device.h"

namespace tavrix {

getSpectrumAction::getSpectrumAction(StepCalculator dsc, LiveSources sources)
    : LiveAction("getSpectrumAction", "getSpectrumResults", liveReadLevel(), std::move(dsc), sources) {}

void getSpectrumAction::execute(Request& request, const ActionExtras&) {
    // Set before the loop, so a selection that yields nothing is answered with an empty list.
    request.get_response()["Response"] = Json::array();
    const bool vibrationsDB = isSet(param(request, "vibrationsDB", false));
    // One flag for the whole request, handed to the conversion of each meter in turn.
    bool problemLogged = false;
    for (const auto& entry : parse_devices(param(request, "devices"))) {
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;
        LastValueContainer::MeasurementPtr measurement;
        try {
            measurement = store()[meter->serial()];
        } catch (const std::out_of_range&) {
            continue;  // nothing stored yet
        }
        noteUse(meter->serial());
        if (measurement->context.type == MeasurementType::METEO) continue;
        const auto unit = displayUnit(*measurement, vibrationsDB);
        // New band values on every call: converting them changes nothing in the store.
        ResultMap spectrum = measurement->get_spectrum();
        // A placeholder, or a poll that brought no spectrum.
        if (spectrum.empty()) continue;
        convertValues(spectrum.results, unit, problemLogged);
        request.get_response()["Response"].push_back(spectrum.toJson());
    }
}

}  // namespace tavrix
