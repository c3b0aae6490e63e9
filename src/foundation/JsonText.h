#pragma once
// The service's one JSON writer: answers, pushes and the JSON files it saves.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

using Json = nlohmann::ordered_json;

// Shortest round-trip text of a float, Python style: "45.0", "1e-05", "1e+16", "0.1".
std::string formatFloat(double value);

// One line, ", " between members, ": " after keys, ASCII only, non-finite numbers as null.
std::string toJsonText(const Json& value);

// Settings and channel files: indent 4, ASCII-escaped, insertion order, no final newline.
std::string toJsonFileText(const Json& value);

// A value that carries its own text, as toJsonText wrote it: the writer puts that text in place
// as it stands, so a text built once (a meter's latest results) serves every answer that holds
// it. Only text this writer made goes in: it is not looked at again (no masking, no escaping).
Json preWrittenJson(std::string_view text);
// The text a value made by preWrittenJson carries; none for every other value.
std::optional<std::string_view> preWrittenText(const Json& value);
// A list of texts that toJsonText wrote, as one pre-written value: the text of the list that
// holds them, its room taken once.
Json preWrittenList(const std::vector<std::string_view>& items);

// Bounds on a parsed text, so that text from outside can neither exhaust the stack of the
// code that walks values nor take unbounded time or memory.
struct JsonLimits {
    std::size_t maxDepth = 64;          // nested objects and lists
    std::size_t maxMembers = 10000;     // members of one object or items of one list
    std::size_t maxValues = 1000000;    // values in all
};

// Text beyond the JsonLimits.
class JsonTooLarge : public std::runtime_error {
public:
    JsonTooLarge() : std::runtime_error("The request is too large or too deeply nested") {}
};

// Parses text; throws nlohmann::json::parse_error on bad input and JsonTooLarge beyond
// `limits`. Duplicate keys: the last value wins, in the place of the first.
Json parseJson(std::string_view text, const JsonLimits& limits = {});

// Reads CBOR bytes (strict: nothing after the value) within the same `limits`; throws
// nlohmann::json::parse_error on bad bytes and JsonTooLarge beyond them.
Json parseCbor(std::string_view bytes, const JsonLimits& limits = {});

// Deepest nesting of objects and lists in `value` (a scalar is 0).
std::size_t jsonDepth(const Json& value);

// Equality of values as Python compares them: numbers by value (1 == 1.0), booleans as
// 1 and 0 (true == 1), strings by content, null only with null, containers member by member.
bool pythonEqual(const Json& a, const Json& b);

}  // namespace tavrix
