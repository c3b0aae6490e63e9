/*
 * Ties a result to its poll's setup facts and picks out the filter and detector names of its
 * profile. The facts are shared through a pointer, while the names are copied.
 */
#include "Measurement/MeasurementValue.h"

namespace tavrix {

const GeneralPtr& MeasurementValue::emptyGeneral() {
    static const GeneralPtr empty = std::make_shared<const MeasurementGeneral>();
    return empty;
}

// Members are initialised in declaration order: general comes first and is never null by the time
// the lookups read it. A profile without an entry gets empty texts.
MeasurementValue::MeasurementValue(Key k, const Reading& reading, GeneralPtr general_,
                                   int profile_, std::optional<std::string> unitOption)
    : Value(k, reading, std::move(unitOption)),
      general(general_ ? std::move(general_) : emptyGeneral()),
      filtr(MeasurementGeneral::entry(general->filters, profile_)),
      detector(MeasurementGeneral::entry(general->detectors, profile_)),
      filtrpeak(MeasurementGeneral::entry(general->peakfilters, profile_)),
      profile(profile_) {}

// A missing entry counts the same as code 0.
bool MeasurementValue::integrationOn() const {
    auto it = general->LEQIntegration.find(profile);
    return it != general->LEQIntegration.end() && it->second != 0;
}

}  // namespace tavrix
