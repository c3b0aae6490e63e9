#pragma once
// Result maps: for one model and kind, the result class of each answer letter. The vibration
// maps' letter order is also the order of the fields in the vibration results query.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Measurement/MeasurementGeneral.h"
#include "Measurement/Value.h"

namespace tavrix {

// Makes the result of one field: its value text, the poll's setup facts, the profile number.
struct ResultConstructor {
    using Maker = ValuePtr (*)(std::string_view valueText, const GeneralPtr& general,
                               int profile, int rollingNum);
    std::string_view className;
    Maker make = nullptr;
    // Preset window index of a Rolling entry (0 or 1); -1 for every other entry.
    int rollingNum = -1;

    ValuePtr operator()(std::string_view valueText, const GeneralPtr& general, int profile) const {
        return make(valueText, general, profile, rollingNum);
    }
};

class MeasurementMap {
public:
    virtual ~MeasurementMap() = default;

    // The constructor under a one-letter text; null for any other text.
    const ResultConstructor* operator[](std::string_view letter) const;
    // The letters in map order, e.g. "RPMQO".
    std::string letters() const;

    // Letter -> constructor, in insertion order.
    std::vector<std::pair<char, ResultConstructor>> _map;

protected:
    // Replaces in place or appends.
    void put(char letter, ResultConstructor constructor);
    void remove(char letter);
};

class DeviceMeasurementMap : public MeasurementMap {
public:
    DeviceMeasurementMap();
};
class KX612MeasurementMap : public DeviceMeasurementMap {};
class KX679MeasurementMap : public DeviceMeasurementMap {
public:
    KX679MeasurementMap();
};
class KX621MeasurementMap : public DeviceMeasurementMap {
public:
    KX621MeasurementMap();
};
class KX677MeasurementMap : public DeviceMeasurementMap {
public:
    KX677MeasurementMap();
};
class VibrationMeasurementMap : public MeasurementMap {
public:
    VibrationMeasurementMap();
};
class KX612VibrationsMap : public VibrationMeasurementMap {
public:
    KX612VibrationsMap();
};
class KX683VibrationsMap : public VibrationMeasurementMap {
public:
    KX683VibrationsMap();
};

class MeasurementMapFactory {
public:
    // A new map for the meter type text (exact match) and kind; unknown types get the
    // generic sound or vibration map.
    static std::unique_ptr<MeasurementMap> create(std::string_view deviceType,
                                                  bool vibrations = false);
};

}  // namespace tavrix
