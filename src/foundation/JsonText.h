#pragma once
// The service's one JSON writer: answers, pushes and the JSON files it saves.
#include <nlohmann/json.hpp>
#include <string>

namespace tavrix {

using Json = nlohmann::ordered_json;

// Shortest round-trip text of a float, Python style: "45.0", "1e-05", "1e+16", "0.1".
std::string formatFloat(double value);

// One line, ", " between members, ": " after keys, ASCII only, non-finite numbers as null.
std::string toJsonText(const Json& value);

// Settings and channel files: indent 4, ASCII-escaped, insertion order, no final newline.
std::string toJsonFileText(const Json& value);

// Parses text; throws nlohmann::json::parse_error on bad input.
Json parseJson(std::string_view text);

// Equality of values as Python compares them: numbers by value (1 == 1.0), booleans as
// 1 and 0 (true == 1), strings by content, null only with null, containers member by member.
bool pythonEqual(const Json& a, const Json& b);

}  // namespace tavrix
