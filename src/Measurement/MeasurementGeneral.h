#pragma once
// One poll's setup facts, as far as naming and converting results need them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tavrix {

// A further setup fact: text, integer or float.
using SetupFact = std::variant<std::string, std::int64_t, double>;

struct MeasurementGeneral {
    static constexpr const char* defaultSpectrumFilter = "";
    static constexpr const char* defaultStrIntegrationPeriod = "";
    static constexpr std::int64_t defaultIntegrationPeriod = 0;
    static constexpr const char* defaultSpectrumType = "";
    static constexpr int defaultReferenceLevel = 1;

    // Per profile number (from 1): Leq integration code; missing or 0 = no detector in Leq names.
    std::map<int, std::int64_t> LEQIntegration{};
    // Leq name of the spectrum's filter, e.g. "LAeq"; the label of a sound spectrum.
    std::string spectrumFilter = defaultSpectrumFilter;
    // Integration period as the meter states it, e.g. "10s"; empty when not reported.
    std::string strintegrationperiod = defaultStrIntegrationPeriod;
    // The same period in seconds; -1 when the meter reports none.
    std::int64_t integrationperiod = defaultIntegrationPeriod;
    // Per profile: peak filter short name ("A", "C", "Z", "B", "LF").
    std::map<int, std::string> peakfilters{};
    // Per profile: detector short name ("I", "F", "S").
    std::map<int, std::string> detectors{};
    // Per profile: filter short name ("A", "C", "Z", "B", "LF").
    std::map<int, std::string> filters{};
    // Kept for the record's shape; the measurement keeps its spectrum type itself.
    std::string spectrumtype = defaultSpectrumType;
    // Rolling-Leq window lengths in seconds, in the order the session read them.
    std::vector<std::int64_t> rollingtimes{};
    // Reference-level digit of the setup.
    int referenceLevel = defaultReferenceLevel;
    // Further facts by name; "band" ("Full" or "Audio") from 679 meters.
    std::map<std::string, SetupFact> other{};

    bool operator==(const MeasurementGeneral&) const = default;

    // The profile's entry of a per-profile map, or empty text.
    static const std::string& entry(const std::map<int, std::string>& map, int profile);

    // "MeasurementGeneral(LEQIntegration={...}, spectrumFilter='...', ...)".
    std::string toText() const;
};

// Setup facts are shared read-only by every result made from them.
using GeneralPtr = std::shared_ptr<const MeasurementGeneral>;

}  // namespace tavrix
