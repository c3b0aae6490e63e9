#pragma once
// The WebSocket server's channel sender: which connections are subscribed to which channel,
// and the delivery of one message to every connection of a channel.
#include <map>
#include <set>
#include <string>

#include "UserInterface/webSocket/WebSocketConnection.h"
#include "UserInterface/channels/sendToChannelInterface.h"

namespace tavrix {

// Channel name -> the connections subscribed to it (by identity).
using ChannelClients = std::map<std::string, std::set<WebSocketClient>>;

class ChannelLoop;

class WebsocketSend : public sendToChannelInterface {
public:
    explicit WebsocketSend(ChannelClients channelClients = {});

    // Queues the message on every connection subscribed to the channel when the call starts
    // and is done: no connection waits for another's writes.
    // Runs on the WebSocket loop, which must be set first.
    void send(ChannelMessage message, std::string channel, std::stop_token stop, Done done) override;
    // True when no connection is subscribed to the channel (also for an unknown channel).
    bool isEmpty(const std::string& channel) override;

    // Read and changed on the WebSocket loop only.
    ChannelClients channelClients;
    ChannelLoop* loop = nullptr;
};

}  // namespace tavrix
