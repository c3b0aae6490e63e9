#pragma once
// Channels of periodic requests: every entry of a channel runs again and again on its own
// fixed schedule on one event loop, and each answer goes to the channel's receivers through
// the broker's sender. The WebSocket front end and the MQTT publisher derive from it.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/JsonText.h"

namespace tavrix {

class ChannelLoop;
class InterpretInterface;
class Request;
class sendToChannelInterface;
struct ChannelTask;

class ChannelBroker {
public:
    ChannelBroker(InterpretInterface& manager, sendToChannelInterface* sendingInterface);
    virtual ~ChannelBroker();
    ChannelBroker(const ChannelBroker&) = delete;
    ChannelBroker& operator=(const ChannelBroker&) = delete;

    // Stops the channel's tasks.
    virtual void deleteChannel(const std::string& channelToDelete);
    // Hooks around the interpretation of each round's request.
    virtual void preInterpret(Request& r);
    virtual void postInterpret(Request& r);
    // Called on the loop when an entry's task begins, before its first line.
    virtual void periodicSenderStarting(const Json& entry, const std::string& channel);
    // Cancels every task of the channel; its name stays with an empty list.
    virtual void clear_channel_threads(const std::string& channel = "main");
    // Replaces the channel's tasks by one task per entry of cfg["Requests"].
    // Throws std::logic_error when there are entries and no loop is set.
    virtual void parseChannelConfig(const Json& cfg, const std::string& channel = "main");

    // Configuring, clearing and deleting channels happen on the loop, in the order asked for:
    // called from another thread, the work is queued there and this returns at once.

    InterpretInterface& manager;
    sendToChannelInterface* sendingInterface;
    // Set by the loop's owner before any channel is configured.
    ChannelLoop* asyncloop = nullptr;

    // Tasks per channel, in entry order. Read and changed on the loop only.
    std::map<std::string, std::vector<std::shared_ptr<ChannelTask>>> channelThreads;

    // The period in seconds of an entry (0.1 s to ten years), and its alignment (both as the
    // task reads them). Throw std::invalid_argument for values that are no integers.
    static double entryPeriod(const Json& entry);
    static long long entryStartSync(const Json& entry);

protected:
    // Called off the loop: queues `again` (the same call) on the loop and returns true.
    // On the loop: returns false, and the caller goes on. Throws when no loop is set.
    bool queuedOnLoop(std::function<void()> again);

private:
    std::shared_ptr<ChannelTask> periodic_sender(const Json& request, const std::string& channel);
    friend struct ChannelBrokerLoopSide;
};

// The handle of one entry's task: cancellable from any thread; keeps the failure that ended
// the task before its first round.
struct ChannelTask {
    void cancel();
    bool cancelled() const;
    bool finished() const;
    std::string failure() const;

    struct State;
    std::shared_ptr<State> state;
};

}  // namespace tavrix
