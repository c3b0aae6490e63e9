// The built service answers every new WebSocket client's update check first; the whole-service
// tests that are not about updates read past it.
#include "support/WebSocketTestClient.h"

namespace {

const bool updateChecksDropped = [] {
    tavrix::test::WebSocketTestClient::keepsUpdateChecks() = false;
    return true;
}();

}  // namespace
