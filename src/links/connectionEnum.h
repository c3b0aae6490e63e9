#pragma once
// The kind of a link. A member's value is a one-element sequence of its text: ["USB"].
#include <string>

#include "foundation/JsonText.h"

namespace tavrix {

enum class connectionEnum { UNDEFINED, USB, TCP };

// The only element of the member's value: "Undefined", "USB" or "TCP".
std::string connectionEnumText(connectionEnum kind);
// The member's value itself, as reported (the meter status report): ["USB"].
Json connectionEnumValue(connectionEnum kind);

}  // namespace tavrix
