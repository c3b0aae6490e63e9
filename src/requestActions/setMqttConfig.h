#pragma once
// "setMqttConfig": checks and stores how the MQTT publisher reaches its broker (host, port,
// user name, password, switch, TLS and its files), then announces MQTT_RESTART or MQTT_STOP.
#include <memory>
#include <optional>
#include <string>

#include "UserInterface/requests/Action.h"
#include "foundation/JsonText.h"

namespace tavrix {

class Config;
class EventManager;

class setMqttConfigAction : public Action {
public:
    struct Files {
        std::filesystem::path password, caCert, certFile, keyFile;
    };
    // The service's settings store and data folder.
    explicit setMqttConfigAction(std::shared_ptr<EventManager> eventManager);
    setMqttConfigAction(std::shared_ptr<EventManager> eventManager, Config& settings, Files files);

    void execute(Request& request, const ActionExtras& extras) override;

    const std::shared_ptr<EventManager> eventManager;

private:
    Config& settings_;
    Files files_;
};

}  // namespace tavrix
