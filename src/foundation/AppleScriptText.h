#pragma once
// Text put into AppleScript sources the service hands to osascript.
#include <string>

namespace tavrix {

// The inside of an AppleScript string literal: a backslash or a double quote gets a backslash.
std::string appleScriptEscaped(const std::string& text);

}  // namespace tavrix
