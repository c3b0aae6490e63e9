/*
 * Turns loosely typed request values into periods, name filters and decoded bytes, finds the
 * meters a request names, and converts measured values into display units. Actions derived from
 * LiveAction call these helpers from their own request handling. Work that changes a meter takes
 * one path: select the meters, note their use, pack a self-contained command for each and hand the
 * batch to the MeterCommands kept under the action's name. The registry, the measurement store and
 * the step calculator come from the constructor's arguments, and the first two fall back to the
 * service's own at each call.
 */
#include "requestActions/LiveAction.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "Measurement/ConvertableValue.h"
#include "Measurement/HistoryWindow.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "Measurement/MeasurementParser.h"
#include "Measurement/UnitConverter.h"
#include "UserInterface/requests/Request.h"
#include "files/DownloadStepCalculator.h"
#include "files/setupFile.h"
#include "foundation/Config.h"
#include "foundation/JsonTruth.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "requestActions/MeterCommands.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"
#include "sessions/DeviceCommunication.h"
#include "sessions/DeviceSelection.h"

namespace tavrix {

namespace {

// Seconds used by period for a value it cannot read as a number.
constexpr int fallbackPeriod = 3600;
// A character's position is its 6-bit value, so the order must not change.
constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The range tests come before the cast because converting an out-of-range floating value to int is
// undefined. NaN would pass both tests, so callers must keep it out, as period does with isfinite.
int clampToPeriod(long double seconds) {
    if (seconds < 0) return 0;
    if (seconds > INT_MAX) return INT_MAX;
    return static_cast<int>(seconds);
}

// A decimal whole number with an optional sign and blanks around it; none for anything else.
std::optional<int> periodFromText(const std::string& text) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    bool negative = false;
    // Takes one sign at most: in "+-5" the "-" then fails the digit test, and so does the blank in
    // "- 5".
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
    // Empty text, blanks alone and a lone sign hold no number.
    if (begin == end) return std::nullopt;
    long double number = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Saturates far above any window length.
        number = std::min<long double>(number * 10 + (text[i] - '0'), 1e30L);
    }
    // A negative number is still a number: " -12 " gives 0 here, not none, so the caller's
    // fallback is not used.
    return clampToPeriod(negative ? -number : number);
}

// Gives -1 for a character outside the alphabet, "=" included, which is why the decoder deals with
// "=" before it calls this.
int base64Value(unsigned char c) {
    auto at = base64Alphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

// ---- the results-name filter

LiveAction::NameFilter::NameFilter(const Json& requested) {
    // An empty list, object or text counts as not set, so it keeps every name rather than none.
    if (!isSet(requested)) return;
    if (requested.is_array()) {
        kind_ = Kind::names;
        // Items that are not texts are dropped, yet the filter stays a list: [1, 2] keeps no name
        // at all.
        for (const Json& item : requested)
            if (item.is_string()) names_.push_back(item.get<std::string>());
    } else if (requested.is_object()) {
        kind_ = Kind::names;
        // Only the keys count: {"a": false} still keeps "a".
        for (const auto& [key, value] : requested.items()) names_.push_back(key);
    } else if (requested.is_string()) {
        kind_ = Kind::text;
        text_ = requested.get<std::string>();
    } else {
        throw std::invalid_argument("the requested results must be a list, a text or an object");
    }
}

bool LiveAction::NameFilter::keeps(const std::string& name) const {
    switch (kind_) {
        case Kind::all: return true;
        case Kind::names: return std::find(names_.begin(), names_.end(), name) != names_.end();
        // The name is looked for inside the requested text, not the other way round: the text
        // "U1,U2" keeps "U1" and "U2", but also "U".
        case Kind::text: return text_.find(name) != std::string::npos;
    }
    return false;
}

// ---- request values

bool LiveAction::isSet(const Json& value) { return jsonTruth(value); }

int LiveAction::period(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Must come before the signed case, which also matches unsigned numbers: a value above the
    // signed range would turn negative there and end as 0 instead of INT_MAX.
    if (value.is_number_unsigned()) return clampToPeriod(static_cast<long double>(value.get<unsigned long long>()));
    if (value.is_number_integer()) return clampToPeriod(static_cast<long double>(value.get<long long>()));
    if (value.is_number_float()) {
        const double seconds = value.get<double>();
        // Infinity and NaN give the fallback, while a finite value too large for int is capped:
        // 1e12 becomes INT_MAX.
        return std::isfinite(seconds) ? clampToPeriod(std::trunc(seconds)) : fallbackPeriod;
    }
    // Text is stricter than a number: "90.5" has a character that is no digit and gives 3600,
    // while the number 90.5 gives 90.
    if (value.is_string()) return periodFromText(value.get_ref<const std::string&>()).value_or(fallbackPeriod);
    return fallbackPeriod;
}

// A member that is present but null is returned as null; the fallback stands in only for an absent
// one.
Json LiveAction::param(const Request& request, std::string_view key, const Json& fallback) {
    auto params = request.command.find("Params");
    if (params == request.command.end() || !params->is_object()) return fallback;
    auto member = params->find(std::string(key));
    return member == params->end() ? fallback : *member;
}

EtokenRequireLevel LiveAction::liveReadLevel() {
    return isSet(config().get("disabledExternalLogin", true)) ? EtokenRequireLevel::NeverRequire
                                                               : EtokenRequireLevel::requireOnWifi;
}

// A logic_error is taken to mean that there is no calculator to use; other exceptions pass
// through. The null result is fine for noteUse, which then does nothing.
LiveAction::StepCalculator LiveAction::serviceStepCalculator() {
    try {
        return devices_manager().dsc();
    } catch (const std::logic_error&) {
        return nullptr;
    }
}

std::string LiveAction::valueText(const Json& value) {
    if (value.is_null()) return "None";
    if (value.is_boolean()) return logText(value.get<bool>());
    return logText(value);
}

// ---- units

std::optional<std::string> LiveAction::displayUnit(const Measurement& measurement, bool vibrationsDB) {
    if (vibrationsDB && measurement.context.type == MeasurementType::VIBRATION) return std::string(UnitConverter::levelUnit);
    return MeasurementParser().getDesiredUnit(measurement.context);
}

std::string LiveAction::displayUnit(MeasurementType kind, const std::string& deviceType, bool vibrationsDB) {
    if (vibrationsDB && kind == MeasurementType::VIBRATION) return std::string(UnitConverter::levelUnit);
    return desired_unit(kind, deviceType);
}

bool LiveAction::convertValues(ValueList& values, const std::optional<std::string>& unit, bool& problemLogged) {
    // The view points into `unit`, which outlives the loop, and an absent unit is passed on as an
    // absent target.
    const std::optional<std::string_view> target = unit ? std::optional<std::string_view>(*unit) : std::nullopt;
    // Kept apart from problemLogged: a second list with a bad value still returns true although
    // its warning was already logged.
    bool problem = false;
    for (auto& value : values) {
        try {
            UnitConverter::convert(*value, target);
        } catch (const std::exception&) {
            // Both fields go back together, so value and unit agree whatever the failed conversion
            // left in them.
            value->value = value->_originalValue;
            value->unit = value->_originalUnit;
            if (!problemLogged) logger().warning("Problem converting unit");
            problemLogged = true;
            problem = true;
        }
    }
    return problem;
}

Json LiveAction::convertSamples(const Samples& samples, const std::string& storedUnit, const std::string& target,
                               ConvertableValue& number, Json& unit) {
    const std::optional<std::string_view> targetUnit = target;
    number._originalUnit = storedUnit;
    // Each sample adds exactly one entry, missing and unconvertible ones too, so positions in the
    // result match those in `samples`.
    Json values = Json::array();
    values.get_ref<Json::array_t&>().reserve(samples.size());
    for (const auto& sample : samples) {
        if (!sample) {
            values.push_back(nullptr);
            continue;
        }
        // The conversion changes `number` in place, so all three fields are set again for each
        // sample; otherwise the unit left by the sample before would be taken for this one's.
        number.value = *sample;
        number._originalValue = *sample;
        number.unit = storedUnit;
        try {
            UnitConverter::convert(number, targetUnit);
            values.push_back(number.value);
            unit = number.unit;
        } catch (const std::exception&) {
            // Takes the sample itself, as `number` may have been changed before the conversion
            // failed.
            values.push_back(*sample);
        }
    }
    return values;
}

// ---- Base64

std::string LiveAction::base64Encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through unsigned char, since a negative char would be sign-extended and spill ones over
    // the other bytes of the group.
    auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46, which is "TWFu".
        const unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift : {18, 12, 6, 0}) out += base64Alphabet[(group >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The one or two bytes left are filled up with zero bits, and "=" stands for each absent
        // byte: "M" gives "TQ==" and "Ma" gives "TWE=".
        const unsigned group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
        out += base64Alphabet[(group >> 18) & 63];
        out += base64Alphabet[(group >> 12) & 63];
        out += rest == 2 ? base64Alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string LiveAction::base64Decode(const Json& text) {
    if (!text.is_string()) throw std::invalid_argument("the Base64 data must be a text");
    const std::string& data = text.get_ref<const std::string&>();
    // Checks the whole text first, so a non-ASCII character is refused even behind a padding that
    // would have ended the decoding.
    if (std::any_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        throw std::invalid_argument("string argument should contain only ASCII characters");
    std::string out;
    out.reserve(data.size() / 4 * 3);
    // quadPos is the place of the next data character in its group of four, and pads counts the
    // "=" since the last data character. In "TQ==" quadPos is 2, so the first "=" makes 3 and the
    // second makes 4, which ends the data.
    int quadPos = 0, pads = 0;
    unsigned left = 0;
    std::size_t dataCharacters = 0;
    for (char ch : data) {
        if (ch == '=') {
            // A complete padding ends the data; a misplaced "=" is skipped.
            if (quadPos >= 2 && quadPos + ++pads >= 4) return out;
            continue;
        }
        const int v = base64Value(static_cast<unsigned char>(ch));
        if (v < 0) continue;
        pads = 0;
        ++dataCharacters;
        const auto bits = static_cast<unsigned>(v);
        // `left` carries the bits that do not yet fill a byte. For "TWFu" (19, 22, 5, 46), 19 is
        // held, then 19 * 4 + 1 = 77 is "M" with 6 left, 6 * 16 + 1 = 97 is "a" with 1 left, and
        // 64 + 46 = 110 is "n".
        switch (quadPos) {
            case 0: left = bits; break;
            case 1: out += static_cast<char>(((left << 2) | (bits >> 4)) & 0xff); left = bits & 0x0f; break;
            case 2: out += static_cast<char>(((left << 4) | (bits >> 2)) & 0xff); left = bits & 0x03; break;
            case 3: out += static_cast<char>(((left << 6) | bits) & 0xff); left = 0; break;
        }
        quadPos = (quadPos + 1) % 4;
    }
    // A single character over holds 6 bits, too few for a byte, so no padding could complete it.
    if (quadPos == 1)
        throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                    std::to_string(dataCharacters) + ") cannot be 1 more than a multiple of 4");
    // Two or three characters of a group came without their full padding, as in "TQ=".
    if (quadPos != 0) throw std::invalid_argument("Incorrect padding");
    return out;
}

// ---- meters

LiveAction::LiveAction(std::string_view className, std::string requestName, EtokenRequireLevel level,
                       StepCalculator dsc, LiveSources sources)
    : Action(className), dsc(std::move(dsc)), sources_(sources) {
    // The name also selects the MeterCommands that writeSetups and switchMeasurement use, so
    // actions sharing a name share their running commands.
    name = std::move(requestName);
    tokenRequire(level);
}

void LiveAction::noteUse(const std::string& serial) const {
    if (dsc) dsc->updateReadTime(serial);
}

// The device manager is asked only when no registry was given, so an action built with its own can
// select meters without one.
ConnectedDevices& LiveAction::registry() const {
    return sources_.registry ? *sources_.registry : devices_manager().connectedDevices();
}

LastValueContainer& LiveAction::store() const {
    return sources_.store ? *sources_.store : LastValueContainer::instance();
}

std::vector<std::shared_ptr<disConnectable>> LiveAction::parse_devices(const Json& requested) const {
    return selectDevices(registry().get_devices(), requested);
}

std::vector<std::shared_ptr<Device>> LiveAction::kxDevices() const {
    std::vector<std::shared_ptr<Device>> meters;
    // Registered entries of another type, such as the weather station, fail the cast and are left
    // out.
    for (const auto& entry : registry().get_devices())
        if (auto meter = std::dynamic_pointer_cast<Device>(entry)) meters.push_back(std::move(meter));
    return meters;
}

bool LiveAction::acceptsSetup(const Device& meter, const setupFile& setup, std::vector<std::string>& errors) {
    if (meter.checkSetupCompatibility(setup.content)) return true;
    errors.emplace_back("The setup file is not compatible with the device");
    return false;
}

void LiveAction::writeSetupTo(Device& meter, const setupFile& setup, bool overwrite, std::vector<std::string>& errors) {
    // No answer about the write counts as not written. The test below then stops before
    // applySetup, so the meter is not told to use a setup it may not hold.
    const bool written = meter.writeSetup(setup.content, overwrite).value_or(false);
    if (!written || !meter.connection()->applySetup(setup.name))
        errors.emplace_back("Writing the setup to the device failed");
}

void LiveAction::writeSetups(Request& request, const std::vector<std::shared_ptr<Device>>& meters,
                             const setupFile& setup, bool overwrite, std::chrono::milliseconds deadline) const {
    std::vector<MeterCommands::Command> commands;
    // The same setup written the same way is the same command.
    const std::string kind = (overwrite ? "overwrite\n" : "write\n") + setup.content;
    for (const auto& meter : meters) {
        // Told from the setup alone: a meter that does not take it is sent nothing.
        if (!acceptsSetup(*meter, setup, request.errors)) continue;
        noteUse(meter->serial());
        // Everything is captured by value and writeSetupTo is static, because the command may
        // still run after the deadline, when the request and this action may be gone.
        commands.push_back({meter, kind, [meter, setup, overwrite] {
                                MeterReply reply;
                                writeSetupTo(*meter, setup, overwrite, reply.errors);
                                return reply;
                            }});
    }
    MeterCommands::of(name).run(request, std::move(commands), deadline);
}

void LiveAction::switchMeasurement(Request& request, bool on, const std::string& failure,
                                   std::chrono::milliseconds deadline) const {
    std::vector<MeterCommands::Command> commands;
    for (const auto& entry : parse_devices(param(request, "devices"))) {
        auto meter = std::dynamic_pointer_cast<Device>(entry);
        if (!meter) continue;  // the weather station has no measurement to switch
        noteUse(meter->serial());
        // "on" and "off" are the command's identity: a repeated "on" joins the one under way,
        // while an "off" sent meanwhile is turned away as busy.
        commands.push_back({meter, on ? "on" : "off", [meter, on, failure] {
                                MeterReply reply;
                                if (!meter->connection()->set_measurement_active(on)) reply.errors.push_back(failure);
                                return reply;
                            }});
    }
    MeterCommands::of(name).run(request, std::move(commands), deadline);
}

}  // namespace tavrix
