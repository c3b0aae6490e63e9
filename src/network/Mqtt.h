#pragma once
// The MQTT channels: named lists of periodic requests whose answers (without "Echo", with a
// "timestamp") are published on the topic named like the channel. Adding and deleting a
// channel also updates the MQTT channel store, so channels survive a restart.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "UserInterface/channels/ChannelBroker.h"
#include "network/MqttPublisher.h"

namespace tavrix {

class ChannelStore;

class Mqtt : public ChannelBroker {
public:
    // The process's channel store and publisher settings.
    explicit Mqtt(InterpretInterface& manager);
    Mqtt(InterpretInterface& manager, ChannelStore& store, std::unique_ptr<MqttPublisher> publisher);

    // Removes the channel from the store (std::out_of_range when it has none; then nothing
    // changes), stops its tasks and saves the store.
    void deleteChannel(const std::string& channelToDelete) override;
    // Replaces the channel's tasks and stores `cfg` as its configuration (saved).
    void parseChannelConfig(const Json& cfg, const std::string& channel = "main") override;
    void preInterpret(Request& r) override;
    void postInterpret(Request& r) override;
    void periodicSenderStarting(const Json& entry, const std::string& channel) override;

    // Restores every saved channel on `loop` (a bad one is logged and skipped); the loop is
    // then run by the caller.
    void restoreChannels();

    ChannelStore& store;
    std::unique_ptr<MqttPublisher> publisherOwned;
    MqttPublisher& publisher;

private:
    std::mutex changeMutex_;
};

// Throws std::invalid_argument unless every entry of the channel object can run: "Requests"
// absent or a list of objects whose "Interval" and "startSync" read as integers, "startSync"
// not 0.
void checkChannelEntries(const Json& cfg);

// Whether a broker takes `topic` to publish on, as Debian's mosquitto checks it: not empty,
// no wildcard, well-formed UTF-8 of at most 65,535 bytes without control characters
// (C0, DEL, C1) and non-characters, at most 200 "/".
bool publishableMqttTopic(std::string_view topic);

// The local wall-clock time as "YYYY-MM-DDTHH:MM:SS.mmm" (milliseconds truncated).
std::string mqttTimestamp(std::chrono::system_clock::time_point now);

// Appends "deleteMqttTopic" and "addMqttTopic", bound to `mq`, to the interpreter's table.
void registerMqttActions(InterpretInterface& manager, Mqtt& mq);

// The body of the MQTT channel thread: a loop of its own, the saved channels restored, then
// the loop runs for the rest of the process.
void start_mqtt_server(Mqtt& mq);

}  // namespace tavrix
