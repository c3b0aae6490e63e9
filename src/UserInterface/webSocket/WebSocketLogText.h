#pragma once
// Text forms of client messages for the WebSocket server's log lines: no session token or
// password ever reaches a log file.
#include <string>
#include <string_view>

#include "foundation/JsonText.h"

namespace tavrix {

// The value as JSON text, with every member named "token" or "keyFile" and every member whose
// name contains "password" (any case), at any depth, replaced by the mask.
std::string maskedJsonText(const Json& value);

// Data between quotes as the log shows a message: text as '...' (JSON text masked as above),
// bytes in the b'...' form.
std::string quotedMessage(std::string_view data, bool binary);

}  // namespace tavrix
