#pragma once
// The request actions that add and delete MQTT topics through the one MQTT channel broker.
#include "UserInterface/requests/Action.h"

namespace tavrix {

class Mqtt;
class TokenManager;

// "addMqttTopic": "Params" is the topic's channel configuration plus "Topic" (default
// "main"); the topic is stored and started only when the caller may run all its requests.
class addMqttTopic : public Action {
public:
    explicit addMqttTopic(Mqtt* mqtt);
    addMqttTopic(Mqtt* mqtt, TokenManager& tokens);
    void execute(Request& request, const ActionExtras& extras) override;

    Mqtt* mqtt;

private:
    TokenManager& tokens_;
};

// "deleteMqttTopic": stops the topic named by "topic" and removes it from the store.
class deleteMqttTopic : public Action {
public:
    explicit deleteMqttTopic(Mqtt* mqtt);
    void execute(Request& request, const ActionExtras& extras) override;

    Mqtt* mqtt;
};

}  // namespace tavrix
