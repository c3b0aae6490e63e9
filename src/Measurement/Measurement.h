#pragma once
// One polled result set of one meter (or a weather reading, or a connect/disconnect marker),
// its parsing and its result views.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Measurement/DeviceInfo.h"
#include "Measurement/MeasurementContext.h"
#include "Measurement/MeasurementGeneral.h"
#include "Measurement/MeasurementType.h"
#include "Measurement/Value.h"
#include "foundation/JsonText.h"

namespace tavrix {

// Results per profile number; in vibration mode profiles 1, 2, 3 are the axes X, Y, Z.
using ProfileMap = std::map<int, ValueList>;

// A result map as the views give it: the members before "results" in order, and the result
// objects, which belong to the caller (copies; convert them freely).
struct ResultMap {
    // Header members (and additional header, "resultType", "resultLabel") in order. A
    // "results" member here only holds the place where the results go.
    Json fields = Json::object();
    ValueList results;

    // The empty map of a view on an item that has nothing to show.
    bool empty() const { return fields.empty(); }
    // The map with "results" as each result's get(); {} for the empty map.
    Json toJson() const;
};

// A text made from a measurement for its answers, and whether making it met a value that
// could not be shown as asked (the answers that use it report that as its makers did).
struct MeasurementText {
    std::string text;
    bool problem = false;
};

class Measurement {
public:
    // Result/spectrum type code: the meter's text behind "M", or an integer.
    using SpectrumTypeCode = std::variant<std::string, std::int64_t>;

    // The constructor's arguments, in order; set them by name with designated initialisers.
    struct Args {
        std::string values{};                      // raw results answer
        std::optional<DeviceInfo> deviceInfo{};    // absent: a default identity of this item
        std::string general{};                     // raw setup answer
        std::string averaged{};                    // raw averaged-results answer
        std::vector<double> spectrumval{};         // spectrum numbers (bands, step, FFT flag)
        SpectrumTypeCode spectrumtype = std::int64_t{0};
        std::string status{};                      // "1" means measuring
        bool disconnected = false;                 // marker of a meter that went away
        std::vector<std::int64_t> rollingtimes{};  // rolling-window lengths in seconds
        MeasurementType measurementType = MeasurementType::SOUND;
    };

    Measurement() : Measurement(Args{}) {}
    explicit Measurement(Args args);
    Measurement(Measurement&&) noexcept;
    Measurement& operator=(Measurement&&) noexcept;
    ~Measurement();

    // Raw answers; released (nullopt) by parse.
    std::optional<std::string> strvalue;
    std::optional<std::string> strgeneral;
    std::optional<std::string> straveraged;
    std::optional<std::vector<std::int64_t>> rt;

    MeasurementContext context;
    bool disconnected = false;
    // Spectrum numbers narrowed to single precision; ends with the FFT step and flag.
    std::vector<float> spectrumvalues;
    // Name of the result/spectrum type, or "unknown type".
    std::string spectrumtype;
    // The parsed setup; null until parse (and for weather and marker items).
    std::shared_ptr<MeasurementGeneral> general_values;
    ProfileMap values;
    ProfileMap avergaedvalues;

    // "serial", "type" (display name), "status", "measurement", "measurementMode".
    Json construct_header() const;
    Json header() const { return construct_header(); }

    // Parses the raw answers into setup facts and results; errors propagate.
    Measurement& parse();

    // Same class, same raw results answer, serial and creation time.
    bool operator==(const Measurement& other) const;
    std::size_t hash() const;

    // "Measurement done with: <type> : <serial> Value: <answer>at: <local time>"; empty text
    // once the raw answer has been released by parse.
    std::string toText() const;

    // Result views: every list and result object handed out is a new copy.
    ResultMap get(const std::vector<std::string>& requestedlist = {}) const;
    // Empty map for an item that was never parsed.
    ResultMap getaveraged(const std::vector<std::string>& requestedlist = {}) const;
    // Empty map without setup facts or spectrum numbers. additional_header: a JSON object
    // merged behind the header (null for none). Throws what the spectrum parser throws.
    ResultMap get_spectrum(const Json& additional_header = Json()) const;
    // The bands of get_spectrum() alone, without the header around them (the history reads
    // them every second); empty where get_spectrum() is the empty map.
    ValueList spectrumResults() const;
    // Distinct results (first of equal ones), sorted by name, filtered by requestedlist
    // (empty: all), as copies.
    static ValueList getValues(const ProfileMap& values,
                               const std::vector<std::string>& requestedlist = {});

    // The text kept under `key`, made by `make` at its first use and shared by every later use:
    // a meter's latest results are written once per poll, not once per request. It lives as
    // long as the measurement; null when it cannot be kept (the caller then makes its own).
    // Only for a measurement that no longer changes (one in the store, held as
    // shared_ptr<const>); the key names everything the text depends on besides the
    // measurement. Thread-safe and without locks (two first uses at once may both make it;
    // one text is kept).
    const MeasurementText* sharedText(std::string_view key, const std::function<MeasurementText()>& make) const;

private:
    struct TextCache;
    std::unique_ptr<TextCache> texts_;

    static ValueList _getUnique(const ProfileMap& values);
    ResultMap _get_common(const ProfileMap& values, const std::vector<std::string>& requestedlist,
                          const Json& additional_header = Json()) const;
};

}  // namespace tavrix
