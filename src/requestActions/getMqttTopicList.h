#pragma once
// "getMqttTopicList": every stored MQTT topic's configuration with "Topic" set to its name,
// in the store's order.
#include "UserInterface/requests/Action.h"

namespace tavrix {

class Config;

class mqttTopicList : public Action {
public:
    mqttTopicList();
    explicit mqttTopicList(Config& settings);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    Config& settings_;
};

}  // namespace tavrix
