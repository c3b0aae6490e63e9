#pragma once
// The base of the request actions that read and command live meters, and what they share:
// the truth test of request switches, the period rule of the history requests, the reading
// of "Params", the selection of meters with the note of their use, the results-name filter,
// unit conversion of result lists, Base64 for setup files and the writing of a setup.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Measurement/HistoryColumns.h"
#include "Measurement/Value.h"
#include "UserInterface/requests/Action.h"
#include "foundation/JsonText.h"

namespace tavrix {

class ConnectedDevices;
class ConvertableValue;
class Device;
class DownloadStepCalculator;
class LastValueContainer;
class Measurement;
class Request;
class disConnectable;
class setupFile;
enum class MeasurementType;

// Where the live actions find the meters and their measurements. Parts left empty are the
// service's own: the device manager's registry and the measurement store, looked up when a
// request runs.
struct LiveSources {
    ConnectedDevices* registry = nullptr;
    LastValueContainer* store = nullptr;
};

class LiveAction : public Action {
public:
    using StepCalculator = std::shared_ptr<DownloadStepCalculator>;

    // The names of results a request asks for ("results"): not set keeps every name; a list
    // keeps the names equal to one of its texts; a text keeps the names that occur in it; an
    // object keeps its keys. Any other set value (true, a number) is refused with
    // std::invalid_argument.
    class NameFilter {
    public:
        explicit NameFilter(const Json& requested);
        bool keeps(const std::string& name) const;

    private:
        enum class Kind { all, names, text };
        Kind kind_ = Kind::all;
        std::vector<std::string> names_;
        std::string text_;
    };

    // A request switch: null, false, 0, "" and empty lists and objects are off, everything else
    // (the text "false" too) is on.
    static bool isSet(const Json& value);
    // The seconds of a history window: whole numbers as they are, fractions cut toward zero,
    // true 1 and false 0, a text holding a decimal whole number (sign and blanks around it
    // allowed) that number; anything else 3600. Below 0 counts as 0.
    static int period(const Json& value);
    // The member `key` of the request's "Params"; `fallback` when it (or "Params") is absent.
    static Json param(const Request& request, std::string_view key, const Json& fallback = nullptr);
    // The access level of the live reads: NeverRequire while the setting
    // "disabledExternalLogin" is on, requireOnWifi otherwise; read when the action is built.
    static EtokenRequireLevel liveReadLevel();
    // The device manager's step calculator; null while there is no device manager.
    static StepCalculator serviceStepCalculator();
    // A request value in log and error texts: None, True/False, texts without quotes.
    static std::string valueText(const Json& value);

    // The unit a client gets a measurement's values in: "dB" for vibration when
    // `vibrationsDB` is set, otherwise the meter's display unit (none for weather values).
    static std::optional<std::string> displayUnit(const Measurement& measurement, bool vibrationsDB);
    // The same for a history window's kind and meter type ("dB" for everything not vibration).
    static std::string displayUnit(MeasurementType kind, const std::string& deviceType, bool vibrationsDB);
    // Converts each value into `unit`. A value that cannot be converted keeps the value and
    // unit the meter sent, the others are still converted; the first such value of an answer
    // logs "Problem converting unit" (`problemLogged` carries that across the answer). True when
    // a value could not be converted.
    static bool convertValues(ValueList& values, const std::optional<std::string>& unit, bool& problemLogged);

    // One history column's samples in `target` unit, oldest first: a missing sample stays null,
    // one that cannot be converted stays as stored. `number` is reused for every sample; `unit`
    // ends as the unit of the last sample converted (untouched when there was none).
    static Json convertSamples(const Samples& samples, const std::string& storedUnit, const std::string& target,
                               ConvertableValue& number, Json& unit);

    // Standard Base64 with "=" padding and no line breaks.
    static std::string base64Encode(std::string_view bytes);
    // Decodes a Base64 text leniently: characters outside the alphabet are skipped and
    // decoding ends at a complete padding. std::invalid_argument for a value that is not a
    // text, a text with characters outside ASCII, and a length or padding that cannot decode.
    static std::string base64Decode(const Json& text);

    // Null when the action was built without one.
    const StepCalculator dsc;

protected:
    LiveAction(std::string_view className, std::string requestName, EtokenRequireLevel level, StepCalculator dsc,
               LiveSources sources);

    // Tells the step calculator that a client is using the meter now.
    void noteUse(const std::string& serial) const;
    // The registered entries that `requested` names, in registry order; every entry when it is
    // not set. A set value that is not a list fails once an entry is registered.
    std::vector<std::shared_ptr<disConnectable>> parse_devices(const Json& requested) const;
    // The registered meter sessions, in registry order.
    std::vector<std::shared_ptr<Device>> kxDevices() const;
    LastValueContainer& store() const;
    ConnectedDevices& registry() const;

    // Whether the meter takes the setup; when not, `errors` says so. A setup too short to name
    // its meter type fails with std::out_of_range.
    static bool acceptsSetup(const Device& meter, const setupFile& setup, std::vector<std::string>& errors);
    // Writes the setup to the meter and makes it the meter's active setup; a write or an
    // activation that fails or that the meter refuses becomes an error in `errors` (and a
    // setup that was not written is not activated). A lost meter fails with Disconnected.
    static void writeSetupTo(Device& meter, const setupFile& setup, bool overwrite, std::vector<std::string>& errors);
    // Checks the setup for each meter and writes it to those that take it, all at once, by
    // `deadline` (see MeterCommands); a meter that does not take it gives the request an error.
    void writeSetups(Request& request, const std::vector<std::shared_ptr<Device>>& meters, const setupFile& setup,
                     bool overwrite, std::chrono::milliseconds deadline) const;

    // Switches the measurement of the meters that "devices" selects on or off, all at once, by
    // `deadline`; a meter whose switch fails gives the request `failure` as an error.
    void switchMeasurement(Request& request, bool on, const std::string& failure,
                           std::chrono::milliseconds deadline) const;

private:
    LiveSources sources_;
};

}  // namespace tavrix
