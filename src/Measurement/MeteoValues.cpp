/*
 * Passes key, reading and unit to Value, then stores the given name.
 */
#include "Measurement/MeteoValues.h"

namespace tavrix {

MeteoValue::MeteoValue(Key k, const Reading& reading, std::string unit_, std::string name_)
    : Value(k, reading, std::move(unit_)) {
    name = std::move(name_);
}

}  // namespace tavrix
