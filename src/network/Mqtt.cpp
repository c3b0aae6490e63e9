#include "network/Mqtt.h"

#include <ctime>
#include <stdexcept>

#include "UserInterface/ChannelLoop.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/WebSocketLogText.h"
#include "foundation/ChannelStore.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"
#include "network/MqttTopicActions.h"

namespace tavrix {

std::string mqttTimestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto sinceEpoch = now.time_since_epoch();
    const auto secs = floor<seconds>(sinceEpoch);
    const auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return text;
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

Mqtt::Mqtt(InterpretInterface& manager, ChannelStore& store, std::unique_ptr<MqttPublisher> publisher)
    : ChannelBroker(manager, publisher.get()),
      store(store),
      publisherOwned(std::move(publisher)),
      publisher(*publisherOwned) {}

void Mqtt::deleteChannel(const std::string& channelToDelete) {
    std::lock_guard lock(changeMutex_);
    if (!store.erase(channelToDelete)) throw std::out_of_range("'" + channelToDelete + "'");
    ChannelBroker::deleteChannel(channelToDelete);
    store.save();
}

void Mqtt::parseChannelConfig(const Json& cfg, const std::string& channel) {
    std::lock_guard lock(changeMutex_);
    if (channel == "version") throw std::invalid_argument("Channel name 'version' is reserved");
    // The whole topic is checked before a task starts: a refused topic must leave nothing
    // publishing that the list does not show and a delete cannot end.
    store.checkFits(cfg, channel);
    checkChannelEntries(cfg);
    ChannelBroker::parseChannelConfig(cfg, channel);
    try {
        store.set(cfg, channel);
    } catch (...) {
        ChannelBroker::deleteChannel(channel);
        throw;
    }
}

void Mqtt::preInterpret(Request& r) {
    r.disableEcho();
    ChannelBroker::preInterpret(r);
}

void Mqtt::postInterpret(Request& r) {
    r.add_to_Response(Json{{"timestamp", mqttTimestamp(std::chrono::system_clock::now())}});
    ChannelBroker::postInterpret(r);
}

void Mqtt::periodicSenderStarting(const Json& entry, const std::string& channel) {
    logger().info("starting mqtt periodic sender on " + channel + " with " + maskedJsonText(entry));
}

void Mqtt::restoreChannels() {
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

void registerMqttActions(InterpretInterface& manager, Mqtt& mq) {
    manager.append(std::make_shared<deleteMqttTopic>(&mq));
    manager.append(std::make_shared<addMqttTopic>(&mq));
}

void start_mqtt_server(Mqtt& mq) {
    // Never destroyed: the loop runs for the life of the process.
    auto* loop = new ChannelLoop();
    mq.asyncloop = loop;
    mq.restoreChannels();
    logger().info("mqtt server loop starting");
    loop->run();
}

}  // namespace tavrix
