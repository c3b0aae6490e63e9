/*
 * Applies a partial change to the broker settings in two phases: each given value is checked
 * first, and a refusal ends the request with an error before anything is stored. Then the password
 * and the TLS material go to files of their own, while the plain settings are merged into the tree
 * under "app" → "mqtt" and saved. The event comes last and follows the merged settings, not the
 * request alone.
 */
#include "requestActions/setMqttConfig.h"

#include <filesystem>

#include "UserInterface/requests/Request.h"
#include "foundation/AtomicFile.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/EventManager.h"
#include "foundation/JsonTruth.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "requestActions/BrokerHostCheck.h"
#include "requestActions/LiveAction.h"
#include "sessions/Device.h"

namespace tavrix {

setMqttConfigAction::setMqttConfigAction(std::shared_ptr<EventManager> eventManager)
    : setMqttConfigAction(std::move(eventManager), config(),
                          Files{constants().mqttpasswordPath, constants().mqttmqttca_certPath,
                                constants().mqttmqttcertfilePath, constants().mqttmqttkeyfilePath}) {}

setMqttConfigAction::setMqttConfigAction(std::shared_ptr<EventManager> eventManager, Config& settings, Files files)
    : Action("setMqttConfigAction"), eventManager(std::move(eventManager)), settings_(settings), files_(std::move(files)) {
    name = "setMqttConfig";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setMqttConfigAction::execute(Request& request, const ActionExtras&) {
    logger().info("setMqttConfigAction execute");
    Json params = request.command.value("Params", Json::object());
    if (!params.is_object()) params = Json::object();
    // An absent key and an explicit null both count as not given, so null leaves the stored value
    // as it is. The pointer refers into `params`, which must stay unchanged while it is in use.
    auto given = [&](const char* key) -> const Json* {
        auto it = params.find(key);
        return it == params.end() || it->is_null() ? nullptr : &*it;
    };

    // Everything is checked before anything is written.
    if (const Json* host = given("host")) {
        if (auto refusal = brokerCheck::hostRefusal(*host)) {
            request.errors.push_back(*refusal);
            return;
        }
    }
    if (const Json* port = given("port")) {
        if (auto refusal = brokerCheck::portRefusal(*port)) {
            request.errors.push_back(*refusal);
            return;
        }
    }
    const Json* password = given("password");
    if (password && !password->is_string()) {
        request.errors.emplace_back("Invalid MQTT broker password: password must be a text");
        return;
    }
    // `bytes` stays unset for a file that was not sent, which the write loop below tells apart
    // from one sent with content.
    struct TlsFile {
        const char* key;
        std::filesystem::path path;
        bool secret;
        std::optional<std::string> bytes;
    };
    TlsFile tls[] = {{"caCert", files_.caCert, false, {}},
                     {"certFile", files_.certFile, false, {}},
                     {"keyFile", files_.keyFile, true, {}}};
    for (auto& file : tls) {
        const Json* value = given(file.key);
        if (!value) continue;
        // A throwing decode leaves `bytes` unset, so the check after it answers with the error
        // naming the key.
        try {
            file.bytes = LiveAction::base64Decode(*value);
        } catch (const std::invalid_argument&) {
        }
        if (!file.bytes) {
            request.errors.push_back(std::string("Invalid MQTT TLS file: ") + file.key + " is not valid Base64");
            return;
        }
    }

    if (password) {
        logger().info("MQTT password updated");
        AtomicFile::write(files_.password, password->get_ref<const std::string&>(), std::filesystem::perms(0600));
    }
    // This counts presence, not truth: "enabled": false is a setting too. With none given, the
    // request ends without a save or an event, though a new password is already written.
    bool anySetting = false;
    for (const char* key : {"username", "host", "enabled", "port", "caCert", "certFile", "keyFile", "ssl"})
        anySetting = anySetting || given(key);
    if (!anySetting) return;

    // The files are in place before the event, so whoever reacts to it finds the new ones.
    for (auto& file : tls) {
        if (!file.bytes) continue;
        AtomicFile::write(file.path, *file.bytes,
                          file.secret ? std::optional(std::filesystem::perms(0600)) : std::nullopt);
    }
    // Only given keys enter the update, so {"port": 1884} changes the port and keeps the stored
    // host.
    Json update = Json::object();
    for (const char* key : {"enabled", "username", "port", "host", "ssl"})
        if (const Json* value = given(key)) update[key] = *value;
    logger().info("update mqqt config with " + toJsonText(maskSecrets(update)));
    settings_.edit([&](Json& tree) { tree = deep_merge(tree, Json{{"app", {{"mqtt", update}}}}); });
    logger().info("after mqqt update", maskSecrets(settings_.getAll()));
    settings_.save_config();

    // Read after the merge: a new port sent while the stored "enabled" is false announces
    // MQTT_STOP. A missing switch counts as on.
    Json stored = settings_.get("mqtt");
    bool enabled = !stored.is_object() || !stored.contains("enabled") || jsonTruth(stored["enabled"]);
    eventManager->trigger(enabled ? EventName::MQTT_RESTART : EventName::MQTT_STOP);
}

}  // namespace tavrix
