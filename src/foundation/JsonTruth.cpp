/*
 * Decides truth by type, with NaN counting as true. Binary values reach the final return, so a
 * pre-written "[]" is true.
 */
#include "foundation/JsonTruth.h"

namespace tavrix {

bool jsonTruth(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

}  // namespace tavrix
