#pragma once
// The sink of the MQTT channels: publishes each answer on the topic named like its channel,
// through one libmosquitto client built afresh by every connect from the "mqtt" setting and
// the broker files in the data folder. The client's own thread keeps the connection and
// reconnects after a loss or a failed attempt (1 s doubling to 4 s, so a broker that returns
// is used within 5 s however long it was away) until close. The library reaches the broker
// only through a relay that refuses any incoming packet over incomingPacketLimit. It speaks
// MQTT 5, announcing that limit as its Maximum Packet Size, and 3.1.1 to a broker that refuses
// 5 (an acknowledgement refusing the version, or the link closed unanswered); such a broker is
// remembered by host and port for the life of the publisher, so later links go to 3.1.1 at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "UserInterface/channels/sendToChannelInterface.h"
#include "foundation/JsonText.h"

namespace tavrix {

class MqttPublisher : public sendToChannelInterface {
public:
    struct Files {
        std::filesystem::path password, caCert, certFile, keyFile;
    };
    // Reads the "mqtt" setting afresh for every connect.
    using SettingReader = std::function<Json()>;

    // The process's settings and data folder.
    MqttPublisher();
    MqttPublisher(SettingReader setting, Files files);
    ~MqttPublisher() override;

    // Builds a new client and connects it. Returns once the broker accepted the connection;
    // otherwise throws (the client goes on trying in the background until close/restart).
    void connect();
    // connect() on a thread of its own, its failure logged: for a caller that must not wait
    // on a resolver or a silent broker. The publisher must outlive it.
    void connectInBackground();
    // Asks the client to disconnect and stops its retries; the client stays.
    void close();
    // close(), then connect().
    void restart();

    void send(ChannelMessage message, std::string channel, std::stop_token stop, Done done) override;
    // QoS 0, no retain. Throws std::logic_error when no client was ever built, and the
    // client's refusal for a topic MQTT forbids or a message larger than the broker takes; a
    // message without a connection is dropped.
    void publish(const std::string& msg, const std::string& topic = "test1");

    // True while the current client holds an accepted connection.
    bool isConnected() const;

    // The service only publishes: what a broker sends it is acknowledgements and pings.
    static constexpr std::uint32_t incomingPacketLimit = 64 * 1024;
    // The longest wait between two attempts to reach the broker.
    static constexpr std::chrono::seconds retryCeiling{4};

    // How long connect waits for the broker's acknowledgement.
    std::chrono::milliseconds ackWait{std::chrono::seconds(5)};

    struct Client;
    struct Versions;

private:
    std::shared_ptr<Client> current() const;
    void connectLocked();
    void closeLocked();

    SettingReader setting_;
    Files files_;
    // One connect, close or restart at a time, so the last one asked for holds.
    std::mutex changeMutex_;
    mutable std::mutex clientMutex_;
    std::shared_ptr<Client> client_;
    // Shared with the clients, whose threads may outlive the publisher.
    std::shared_ptr<Versions> versions_;
};

// The name libmosquitto gives an MQTT 3.1.1 connect refusal code ("Unspecified error" for
// codes it does not know).
std::string mqttRefusalName(int rc);
// The 3.1.1 refusal code for the same cause as an MQTT 5 connect reason code (one that reads
// "Unspecified error" where 3.1.1 has none), so that a refusal reads the same whichever version
// the broker speaks.
int mqtt311Refusal(int reasonCode);

}  // namespace tavrix
