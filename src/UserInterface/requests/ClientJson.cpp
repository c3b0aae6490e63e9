/*
 * Parses client text and replaces the parser's error, whose message can quote the input, by one
 * giving only the byte position.
 */
#include "UserInterface/requests/ClientJson.h"

#include <stdexcept>
#include <string>

namespace tavrix {

Json parseClientJson(std::string_view text) {
    try {
        return parseJson(text);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error("The text is not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
}

}  // namespace tavrix
