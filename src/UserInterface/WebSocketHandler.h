#pragma once
// The coroutines of the WebSocket front end, for the sources of the WebSocket server only.
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "UserInterface/ChannelLoopAsio.h"
#include "UserInterface/WebSocketSession.h"

namespace tavrix {

class ZorvSocket;

struct ZorvSocketLoopSide {
    // Serves one accepted connection until it ends.
    static asio::awaitable<void> websocket_handler(ZorvSocket& zorv,
                                                   std::shared_ptr<WebSocketSession> websocket);
};

// One pass of a message to the given connections, one after the other. A failing connection
// is logged ("error sending websocket message: " with the quoted data for channel sends,
// "Error sending message to client: " for pushes to everyone) and the pass goes on; a
// requested stop ends it quietly.
asio::awaitable<void> sendToEach(std::set<WebSocketClient> targets, ChannelMessage message,
                                 std::stop_token stop, bool quoteData);

}  // namespace tavrix
