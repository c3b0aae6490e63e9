/*
 * Handles the two requests that change the set of MQTT topics. Both check everything first, report
 * a problem as text in request.errors and return, and call Mqtt only as the last step, so a
 * refused request leaves the topics as they were. Adding also goes through the requests listed in
 * the configuration and applies the caller's own access rights to them before Mqtt gets the
 * configuration.
 */
#include "network/MqttTopicActions.h"

#include "UserInterface/requests/FunctionRequirements.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/ChannelStore.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "network/Mqtt.h"
#include "sessions/Device.h"

namespace tavrix {
namespace {

constexpr const char* noBroker = "MQTT must be enabled to modify topics";

// The type test comes first, so get_ref is reached only for a string.
bool validTopic(const Json& topic) {
    return topic.is_string() && publishableMqttTopic(topic.get_ref<const std::string&>());
}

}  // namespace

addMqttTopic::addMqttTopic(Mqtt* mqtt) : addMqttTopic(mqtt, TokenManager::instance()) {}

// Neither the pointer nor the token manager is owned, so both must outlive the action. mqtt may be
// null, in which case execute() answers with noBroker.
addMqttTopic::addMqttTopic(Mqtt* mqtt, TokenManager& tokens)
    : Action("addMqttTopic"), mqtt(mqtt), tokens_(tokens) {
    name = "addMqttTopic";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void addMqttTopic::execute(Request& request, const ActionExtras&) {
    Json params = request.command.value("Params", Json::object());
    if (!mqtt) {
        request.errors.emplace_back(noBroker);
        return;
    }
    if (!jsonTruth(params)) {
        request.errors.emplace_back("missing config param");
        return;
    }
    if (!params.is_object()) {
        request.errors.emplace_back("config must be in json");
        return;
    }
    std::string topic = "main";
    if (auto it = params.find("Topic"); it != params.end()) {
        if (!validTopic(*it)) {
            request.errors.emplace_back("Invalid MQTT topic");
            return;
        }
        // Copied before the erase, which invalidates the iterator. Without the key, params holds
        // only the channel configuration, and the name travels separately.
        topic = it->get<std::string>();
        params.erase(it);
    }
    if (topic == "version") {
        request.errors.emplace_back("Channel name 'version' is reserved");
        return;
    }
    // Stored rounds run trusted: the caller must be allowed every request it stores.
    auto callerToken = request.command.find("token");
    // A valid token on the outer request counts for all entries; otherwise an entry may bring its
    // own, which is looked at below.
    bool callerHasToken = callerToken != request.command.end() && callerToken->is_string() &&
                          tokens_.validate_token(callerToken->get_ref<const std::string&>());
    auto entries = params.find("Requests");
    if (entries != params.end() && entries->is_array()) {
        for (const auto& entry : *entries) {
            if (!entry.is_object()) continue;
            auto requestName = entry.find("Request");
            if (requestName == entry.end() || !requestName->is_string()) continue;
            auto action = mqtt->manager.find(requestName->get_ref<const std::string&>());
            if (!action) continue;  // answered "Unknown command" each round, runs nothing
            bool hasToken = callerHasToken;
            auto token = entry.find("token");
            if (!hasToken && token != entry.end() && token->is_string())
                hasToken = tokens_.validate_token(token->get_ref<const std::string&>());
            // The entry is judged with the address, connection type and trust of the present
            // caller. One refusal rejects the whole topic: with three entries and the second
            // refused, none is stored.
            if (action->accessRefusal(request.clientIp.value_or(""), hasToken, request.isWebsocket,
                                      request.trusted)) {
                request.errors.emplace_back(FunctionRequirements::tokenRefusal);
                return;
            }
        }
        // A token kept on disk would only be a secret at rest.
        for (auto& entry : *entries)
            if (entry.is_object()) entry.erase("token");
    }
    // Field errors are the caller's to read; the whole topic is checked again before it runs.
    try {
        // Runs after the tokens are removed, so it checks the same content that
        // parseChannelConfig() receives. Only std::invalid_argument becomes an error text; other
        // exceptions pass to the caller.
        checkChannelEntries(params);
    } catch (const std::invalid_argument& e) {
        request.errors.emplace_back(e.what());
        return;
    }
    mqtt->parseChannelConfig(params, topic);
}

deleteMqttTopic::deleteMqttTopic(Mqtt* mqtt) : Action("deleteMqttTopic"), mqtt(mqtt) {
    name = "deleteMqttTopic";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void deleteMqttTopic::execute(Request& request, const ActionExtras&) {
    logger().info("executing delete mqqt topic");
    // Starts as an empty string, so missing Params, Params that is no object and a missing key all
    // end in the same check below. The key is lower-case "topic" here, while addMqttTopic reads
    // "Topic".
    Json topic = "";
    if (auto params = request.command.find("Params"); params != request.command.end() && params->is_object())
        topic = params->value("topic", Json(""));
    if (!mqtt) {
        request.errors.emplace_back(noBroker);
        return;
    }
    if (!jsonTruth(topic)) {
        request.errors.emplace_back("The \"topic\" parameter is missing");
        return;
    }
    // The order matters: the string test guards both get<std::string>() calls. The name "version"
    // is refused even if the store contains it, and an unknown topic is an error rather than a
    // silent success.
    if (!topic.is_string() || topic == "version" || !mqtt->store.get().contains(topic.get<std::string>())) {
        request.errors.emplace_back("Error delete topic");
        return;
    }
    mqtt->deleteChannel(topic.get<std::string>());
    request.add_to_Response(Json{{"Response", {{"message", "The topic has been deleted successfully"}}}});
}

}  // namespace tavrix
