#pragma once
// The delivery side of a channel of periodic requests: the WebSocket sender writes to the
// connections subscribed to a channel, the MQTT publisher publishes on the channel's topic.
#include <exception>
#include <functional>
#include <stop_token>
#include <string>

namespace tavrix {

// One message: text goes out as text, bytes (binary true) as they are.
struct ChannelMessage {
    std::string data;
    bool binary = false;
};

class sendToChannelInterface {
public:
    // Completion of one send: null when the message was handed on (failures of single
    // receivers are the sender's own business), otherwise the failure of the whole send.
    using Done = std::function<void(std::exception_ptr)>;

    virtual ~sendToChannelInterface() = default;

    // Delivers `message` to the receivers of `channel`. Called on the broker's loop; `done` is
    // called exactly once, from any thread. When `stop` is requested the sender may leave the
    // remaining receivers out.
    virtual void send(ChannelMessage message, std::string channel, std::stop_token stop,
                      Done done) = 0;

    // True when the channel has no receivers now; a sender that cannot tell keeps this answer
    // (never empty), so its channels always run.
    virtual bool isEmpty(const std::string& channel);
};

}  // namespace tavrix
