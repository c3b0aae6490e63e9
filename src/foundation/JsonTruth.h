#pragma once
// Whether a JSON value counts as on, the way the settings files have always been read.
#include "foundation/JsonText.h"

namespace tavrix {

// False for null, false, 0 (0.0 too), "" and empty lists and objects; true for anything else.
bool jsonTruth(const Json& value);

}  // namespace tavrix
