/*
 * Turns a link kind into its text and wraps that text in a one-element JSON array; unlisted values
 * read "Undefined".
 */
#include "links/connectionEnum.h"

namespace tavrix {

std::string connectionEnumText(connectionEnum kind) {
    switch (kind) {
        case connectionEnum::USB: return "USB";
        case connectionEnum::TCP: return "TCP";
        case connectionEnum::UNDEFINED: break;
    }
    return "Undefined";
}

Json connectionEnumValue(connectionEnum kind) { return Json::array({connectionEnumText(kind)}); }

}  // namespace tavrix
