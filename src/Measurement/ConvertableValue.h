#pragma once
// One reusable history number that UnitConverter::convert converts in place like a result.
#include <string>

#include "foundation/JsonText.h"

namespace tavrix {

class ConvertableValue {
public:
    ConvertableValue(std::string name, double raw, std::string orig_unit);

    std::string name;
    // Current number; a conversion may leave an integer here.
    Json value;
    Json _originalValue;
    std::string unit;
    std::string _originalUnit;

    // The rounding of every result value (an integral x comes back as an integer).
    static Json round_sig(double x, int sig = 2);
};

}  // namespace tavrix
