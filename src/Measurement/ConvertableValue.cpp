/*
 * Starts a number with equal current and original value and unit, and leaves rounding to Value.
 */
#include "Measurement/ConvertableValue.h"

#include <utility>

#include "Measurement/Value.h"

namespace tavrix {

// unit must stay declared before _originalUnit, since it copies orig_unit before the move empties
// it.
ConvertableValue::ConvertableValue(std::string name_, double raw, std::string orig_unit)
    : name(std::move(name_)), value(raw), _originalValue(raw), unit(orig_unit),
      _originalUnit(std::move(orig_unit)) {}

Json ConvertableValue::round_sig(double x, int sig) { return Value::round_sig(x, sig); }

}  // namespace tavrix
