/*
 * Keeps the stored list of channels in step with the tasks that publish them. A new configuration
 * is checked in full, started through ChannelBroker and only then stored; if storing fails, the
 * start is undone. A delete begins with the store instead, and both changes hold the same mutex.
 * The two interpret hooks silence the echo and add the time to an answer. At start-up the thread
 * body gives the object its loop, replays the saved channels through the same checks as a new one,
 * and then runs the loop.
 */
#include "network/Mqtt.h"

#include <cstdint>
#include <ctime>
#include <stdexcept>

#include "UserInterface/channels/ChannelLoop.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/webSocket/WebSocketLogText.h"
#include "foundation/ChannelStore.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"
#include "network/MqttTopicActions.h"

namespace tavrix {

std::string mqttTimestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto sinceEpoch = now.time_since_epoch();
    // floor, unlike a cast, rounds down before 1970 too, so the remainder stays within 0 to 999:
    // -1 ms gives second -1 and 999 ms.
    const auto secs = floor<seconds>(sinceEpoch);
    const auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return text;
}

bool publishableMqttTopic(std::string_view topic) {
    if (topic.empty() || topic.size() > 65535) return false;
    std::size_t levels = 0;
    // Each turn decodes one whole character, so the rules below apply to code points and not to
    // single bytes; `i` moves on by the full sequence.
    for (std::size_t i = 0; i < topic.size();) {
        const auto c = static_cast<unsigned char>(topic[i]);
        std::uint32_t code;
        std::size_t length;
        if (c < 0x80) {
            code = c;
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            code = c & 0x1F;
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            code = c & 0x0F;
            length = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            code = c & 0x07;
            length = 4;
        } else {
            return false;  // a continuation byte first, or a lead byte that only starts overlong or too large forms
        }
        // A sequence cut short by the end of the topic is refused here, before the loop below
        // could read past the view. The subtraction cannot wrap because `i` is below the size.
        if (length > topic.size() - i) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(topic[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82 and ends
            // as 0x20AC, the euro sign.
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong three and four byte forms, surrogates, beyond U+10FFFF.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || (code >= 0xD800 && code <= 0xDFFF) ||
            code > 0x10FFFF)
            return false;
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
        // The mask drops the lowest bit and the plane, so the last two code points of every plane
        // match: 0x1FFFF & 0xFFFE is 0xFFFE.
        if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) return false;
        if (code == '+' || code == '#') return false;
        // The 200th slash still passes; the 201st makes the count 201 and refuses the topic.
        if (code == '/' && ++levels > 200) return false;
        i += length;
    }
    return true;
}

void checkChannelEntries(const Json& cfg) {
    if (!cfg.is_object()) throw std::invalid_argument("config must be in json");
    auto entries = cfg.find("Requests");
    if (entries == cfg.end()) return;
    if (!entries->is_array()) throw std::invalid_argument("\"Requests\" must be a list");
    for (const auto& entry : *entries) {
        // The same readings the channel task makes; a failure there would end the task.
        ChannelBroker::entryPeriod(entry);
        if (ChannelBroker::entryStartSync(entry) == 0) throw std::invalid_argument("\"startSync\" must not be 0");
    }
}

Mqtt::Mqtt(InterpretInterface& manager)
    : Mqtt(manager, config().mqtt(), std::make_unique<MqttPublisher>()) {}

// The base class is initialised before the members, so it must take the raw pointer while the
// parameter still owns the publisher. `publisher` refers to what publisherOwned holds and
// therefore has to stay declared after it.
Mqtt::Mqtt(InterpretInterface& manager, ChannelStore& store, std::unique_ptr<MqttPublisher> publisher)
    : ChannelBroker(manager, publisher.get()),
      store(store),
      publisherOwned(std::move(publisher)),
      publisher(*publisherOwned) {}

void Mqtt::deleteChannel(const std::string& channelToDelete) {
    std::lock_guard lock(changeMutex_);
    // The store comes first because its answer tells whether the channel exists; the throw then
    // happens before any task is stopped.
    if (!store.erase(channelToDelete)) throw std::out_of_range("'" + channelToDelete + "'");
    ChannelBroker::deleteChannel(channelToDelete);
    store.save();
}

void Mqtt::parseChannelConfig(const Json& cfg, const std::string& channel) {
    std::lock_guard lock(changeMutex_);
    // The stored object has a "version" key beside the topics, which restoreChannels skips, so a
    // channel of that name would not come back after a restart.
    if (channel == "version") throw std::invalid_argument("Channel name 'version' is reserved");
    // A topic the broker refuses would fail every round, and one it drops us for would take
    // every other topic's publishing down with it.
    if (!publishableMqttTopic(channel)) throw std::invalid_argument("Invalid MQTT topic");
    // The whole topic is checked before a task starts: a refused topic must leave nothing
    // publishing that the list does not show and a delete cannot end.
    store.checkFits(cfg, channel);
    checkChannelEntries(cfg);
    ChannelBroker::parseChannelConfig(cfg, channel);
    try {
        store.set(cfg, channel);
    } catch (...) {
        // The base version is named on purpose: this class's own override would lock changeMutex_
        // a second time, which a std::mutex does not allow.
        ChannelBroker::deleteChannel(channel);
        throw;
    }
}

void Mqtt::preInterpret(Request& r) {
    r.disableEcho();
    ChannelBroker::preInterpret(r);
}

void Mqtt::postInterpret(Request& r) {
    // Added ahead of the base class's step, so that step already works on a response with its
    // timestamp.
    r.add_to_Response(Json{{"timestamp", mqttTimestamp(std::chrono::system_clock::now())}});
    ChannelBroker::postInterpret(r);
}

void Mqtt::periodicSenderStarting(const Json& entry, const std::string& channel) {
    logger().info("starting mqtt periodic sender on " + channel + " with " + maskedJsonText(entry));
}

void Mqtt::restoreChannels() {
    // A copy of its own, because parseChannelConfig writes each restored channel back to the store
    // while this loop is still iterating.
    Json saved = store.get();
    logger().info("mqttconfig " + maskedJsonText(saved));
    if (!saved.is_object()) return;
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        if (it.key() == "version") continue;
        try {
            parseChannelConfig(it.value(), it.key());
        } catch (const std::exception& e) {
            logger().error("Could not restore MQTT topic " + it.key() + ":", e.what());
        }
    }
}

// Both actions get a plain address and no share in its ownership, so `mq` has to outlive the
// interpreter's use of them.
void registerMqttActions(InterpretInterface& manager, Mqtt& mq) {
    manager.append(std::make_shared<deleteMqttTopic>(&mq));
    manager.append(std::make_shared<addMqttTopic>(&mq));
}

void start_mqtt_server(Mqtt& mq) {
    // Never destroyed: the loop runs for the life of the process.
    auto* loop = new ChannelLoop();
    // The loop must be in place before the channels are restored, since their tasks are started on
    // it; run() comes last because it keeps the thread.
    mq.asyncloop = loop;
    mq.restoreChannels();
    logger().info("mqtt server loop starting");
    loop->run();
}

}  // namespace tavrix
