#pragma once

namespace tavrix {

// Who needs a session token for an action (outside a trusted WebSocket or channel request).
enum class EtokenRequireLevel {
    requireOnWifi = 1,         // only remote callers
    requireOnAccessPoint = 2,  // every caller that is not local
    NeverRequire = 3,          // nobody
};

}  // namespace tavrix
