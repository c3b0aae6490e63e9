#pragma once
// The length of the service's JSON text of a value, found without writing the text.
#include <cstddef>
#include <functional>
#include <string>

#include "foundation/JsonText.h"

namespace tavrix {

// What an object's member is written as instead of its own value (null: its own value).
using MemberReplacer = std::function<const Json*(const Json& object, const std::string& key)>;

// The length of toJsonText(value) with members replaced as `replace` says, without building
// the text (log lines that show a long answer by its length).
std::size_t jsonTextLength(const Json& value, const MemberReplacer& replace = {});

}  // namespace tavrix
