#pragma once
// The request actions through which a WebSocket client works with the channels of periodic
// requests: move its connection into a channel, list the stored channels, delete a channel.
// The WebSocket server's start appends them to the action table.
#include <chrono>
#include <string>

#include "UserInterface/requests/Action.h"

namespace tavrix {

class Config;
class ZorvSocket;

// "subscribeChannel": moves the calling connection into exactly one existing channel; a name
// that names none sends it to "main". Runs on the WebSocket loop (only frames carry a
// connection).
class subscribeWS : public Action {
public:
    explicit subscribeWS(ZorvSocket& zorvSocket);
    void execute(Request& request, const ActionExtras& extras) override;

    ZorvSocket& zorvSocket;
};

// "getChannelList": every channel of the channel store with its stored configuration and
// "Channel" set to its name, in the store's order. Any thread.
class wsChannelList : public Action {
public:
    // `settings`: the store whose WebSocket channels are listed (the WebSocket server's).
    explicit wsChannelList(Config& settings);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    Config& settings_;
};

// "deleteChannel": removes a stored channel with its subscribers, its tasks and its entry in
// the store file. Called off the WebSocket loop (an MQTT channel entry), the deletion is
// carried out on the loop and the request waits for its outcome.
class deleteWSChannel : public Action {
public:
    explicit deleteWSChannel(ZorvSocket& zorvSocket);
    void execute(Request& request, const ActionExtras& extras) override;

    ZorvSocket& zorvSocket;
    // How long a request off the loop waits for the loop to carry out the deletion.
    std::chrono::milliseconds loopWait{std::chrono::seconds(30)};

private:
    void deleteOnLoop(const std::string& channel);
};

}  // namespace tavrix
