#pragma once
// The coroutines of the WebSocket front end, for the sources of the WebSocket server only.
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "UserInterface/channels/ChannelLoopAsio.h"
#include "UserInterface/webSocket/WebSocketSession.h"

namespace tavrix {

class ZorvSocket;

struct ZorvSocketLoopSide {
    // Serves one accepted connection until it ends. Once registered, `idle` (when given) is
    // told whether the connection now waits idle (true: neither subscribed nor handling a frame)
    // or not, at registration and around each frame.
    static asio::awaitable<void> websocket_handler(ZorvSocket& zorv,
                                                   std::shared_ptr<WebSocketSession> websocket,
                                                   std::function<void(bool idle)> idle = {});
};

// One pass of a message to the given connections: each queues it behind its own writes, so the
// pass never waits for one of them. A connection that cannot take it is logged ("error sending websocket message: " with the quoted data for channel sends,
// "Error sending message to client: " for pushes to everyone) and the pass goes on; a
// requested stop ends it quietly.
asio::awaitable<void> sendToEach(std::set<WebSocketClient> targets, ChannelMessage message,
                                 std::stop_token stop, bool quoteData);

}  // namespace tavrix
