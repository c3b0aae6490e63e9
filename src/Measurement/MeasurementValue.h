#pragma once
// A result of one profile, named from the poll's setup facts.
#include <optional>
#include <string>

#include "Measurement/MeasurementGeneral.h"
#include "Measurement/Value.h"

namespace tavrix {

class MeasurementValue : public Value {
public:
    // Setup facts the result was made with (shared with the other results of the poll).
    GeneralPtr general;
    std::string filtr;
    std::string detector;
    std::string filtrpeak;
    int profile;

    bool isMeasurementValue() const override { return true; }

    // The setup facts used when a result is made without any (all maps and lists empty).
    static const GeneralPtr& emptyGeneral();

protected:
    MeasurementValue(Key k, const Reading& reading = Reading(), GeneralPtr general = nullptr,
                     int profile = -1, std::optional<std::string> unit = std::nullopt);
    MeasurementValue(const MeasurementValue&) = default;

    // Whether the setup's Leq integration is on for this result's profile.
    bool integrationOn() const;
};

}  // namespace tavrix
