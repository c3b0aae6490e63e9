#include "requestActions/setConfig.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "UserInterface/requests/Request.h"
#include "autoFileDownload/StorePath.h"
#include "files/AfdConfigController.h"
#include "foundation/Config.h"
#include "foundation/EventManager.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "requestActions/BrokerHostCheck.h"
#include "requestActions/DiskFull.h"
#include "sessions/Device.h"
#include "sessions/requestException.h"

namespace tavrix {
namespace {

// The "new" side of a member's entry in a difference; none for a member that did not change
// and for an entry without one (a member that is an object on either side).
std::optional<Json> newValue(const Json& changes, const char* key) {
    if (!changes.is_object()) return std::nullopt;
    auto entry = changes.find(key);
    if (entry == changes.end() || !entry->is_object()) return std::nullopt;
    auto value = entry->find("new");
    if (value == entry->end()) return std::nullopt;
    return *value;
}

bool changed(const Json& changes, const char* key) { return changes.is_object() && changes.contains(key); }

// false equals false and 0, true equals true and 1; a text such as "false" equals neither.
bool newValueEquals(const Json& changes, const char* key, bool expected) {
    auto value = newValue(changes, key);
    return value && pythonEqual(*value, Json(expected));
}

bool isPortNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        auto port = value.get<std::uint64_t>();
        return port >= 1 && port <= 65535;
    }
    if (value.is_number_integer()) {
        auto port = value.get<std::int64_t>();
        return port >= 1 && port <= 65535;
    }
    return false;
}

// The broker checks of "setMqttConfig" on a broker given here; an empty host switches the
// broker off and stays allowed.
void refuseBroker(const Json& mqtt) {
    auto host = mqtt.find("host");
    if (host != mqtt.end() && !host->is_null() && !(host->is_string() && host->get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos))
        if (auto refusal = brokerCheck::hostRefusal(*host)) throw requestException(*refusal);
    if (auto port = mqtt.find("port"); port != mqtt.end())
        if (auto refusal = brokerCheck::portRefusal(*port)) throw requestException(*refusal);
}

// Refuses what the service could not start with again: its readers take "app", "ui" and
// "mqtt" as objects, and bind the three ports as whole numbers (a text there stops the
// start-up, a number out of range leaves the service without its listener).
void refuseUnusable(const Json& changes, const Json& ui) {
    if (!ui.is_null() && !ui.is_object()) throw requestException("\"ui\" must be an object");
    auto app = changes.find("app");
    if (app == changes.end()) return;
    if (!app->is_object()) throw requestException("\"app\" must be an object");
    for (const char* port : {"tcpPort", "wsPort", "deviceTcpPort"}) {
        auto value = app->find(port);
        if (value != app->end() && !isPortNumber(*value))
            throw requestException("\"" + std::string(port) + "\" must be a whole number from 1 to 65535");
    }
    auto mqtt = app->find("mqtt");
    if (mqtt != app->end() && !mqtt->is_object()) throw requestException("\"mqtt\" must be an object");
    if (mqtt != app->end()) refuseBroker(*mqtt);
}

const char* kindName(const Json& value) {
    if (value.is_boolean()) return "a flag (true or false)";
    if (value.is_string()) return "a text";
    if (value.is_number()) return "a number";
    if (value.is_object()) return "an object";
    if (value.is_array()) return "a list";
    return "null";
}

// A flag may also be given as the number 0 or 1, which every reader takes for false and true.
bool sameKind(const Json& value, const Json& reference) {
    if (reference.is_number()) return value.is_number();
    if (reference.is_boolean() && value.is_number()) return value == 0 || value == 1;
    return value.type() == reference.type();
}

// Refuses a setting whose kind differs from its built-in value's (a text for a flag, a number
// for a text): the services read each setting as its default's kind, and another kind would
// switch them in ways nobody asked for (a text "no" reads as on). Settings the defaults do
// not name are left as sent.
void refuseOtherKinds(const Json& given, const Json& defaults) {
    if (!given.is_object() || !defaults.is_object()) return;
    for (auto it = given.begin(); it != given.end(); ++it) {
        auto reference = defaults.find(it.key());
        if (reference == defaults.end() || reference->is_null()) continue;
        if (!sameKind(it.value(), *reference))
            throw requestException("\"" + it.key() + "\" must be " + kindName(*reference));
        refuseOtherKinds(it.value(), *reference);
    }
}

// A new store folder is kept in the one form the automatic download names its copies by; a
// text that names no folder below its root is refused.
void storeFolderCanonical(Json& changes) {
    auto app = changes.find("app");
    if (app == changes.end() || !app->is_object()) return;
    auto afd = app->find("autoDownload");
    if (afd == app->end() || !afd->is_object()) return;
    auto path = afd->find("path");
    if (path == afd->end() || !path->is_string()) return;
    if (!AfdConfigController::namesStoreFolder(path->get<std::string>()))
        throw requestException(AfdConfigController::storeFolderRefusal);
    *path = canonicalStoreFolder(path->get<std::string>());
}

}  // namespace

setConfigAction::setConfigAction(std::shared_ptr<EventManager> eventManager)
    : setConfigAction(std::move(eventManager), config()) {}

setConfigAction::setConfigAction(std::shared_ptr<EventManager> eventManager, Config& settings)
    : Action("setConfigAction"), eventManager(std::move(eventManager)), settings_(settings) {
    if (!this->eventManager) throw std::invalid_argument("setConfigAction needs an event bus");
    name = "setConfig";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setConfigAction::execute(Request& request, const ActionExtras&) {
    Json& command = request.command;
    auto paramsAt = command.find("Params");
    if (paramsAt == command.end() || !paramsAt->is_object())
        throw std::runtime_error("setConfig needs \"Params\"");
    const Json params = *paramsAt;

    bool reload = false;
    if (auto at = command.find("Reload"); at != command.end()) {
        reload = jsonTruth(*at);
        command.erase(at);
    }
    logger().info("setConfig reload", reload);

    const bool reset = params.contains("default") && jsonTruth(params["default"]);
    // Every member but "ui" is laid over the tree; a given "ui" replaces the old one whole.
    Json changes = Json::object();
    Json ui;
    if (!reset) {
        for (auto it = params.begin(); it != params.end(); ++it) {
            if (it.key() == "ui")
                ui = it.value();
            else
                changes[it.key()] = it.value();
        }
        refuseUnusable(changes, ui);
        refuseOtherKinds(changes, settings_.defaults());
        if (!ui.is_null()) refuseOtherKinds(ui, settings_.defaults().value("ui", Json::object()));
        storeFolderCanonical(changes);
    }

    // Read, change and replace under the store's lock, so that a concurrent writer's change
    // is never lost and readers see the old tree or the new one.
    Json appChanges;
    settings_.edit([&](Json& tree) {
        Json next = reset ? settings_.defaults() : deep_merge(tree, changes);
        if (!ui.is_null()) next["ui"] = ui;
        Json difference = deep_diff_deepest(tree, next);
        if (difference.is_object() && difference.contains("app")) appChanges = difference["app"];
        tree = std::move(next);
    });
    // A failing save ends the request here: nothing is announced for settings not on disk.
    writeTellingDiskFull([&] { settings_.save_config(); });

    if (appChanges.is_object() && !appChanges.empty()) announceChanges(appChanges);

    if (reload) {
        try {
            eventManager->trigger(EventName::SET_CONFIG);
        } catch (const std::exception& e) {
            request.errors.push_back("Error sending reloadUI");
            logger().error("error sending reload", e.what());
        }
    }
}

void setConfigAction::announceChanges(const Json& appChanges) {
    const Json& d = appChanges;
    auto announce = [this](EventName event) { eventManager->trigger(event); };
    // The callbacks of an earlier event may have touched the settings: read them when needed.
    auto isOn = [this](const char* key) { return jsonTruth(settings_.get(key)); };
    // A service with a switch and a port: off, on, or a new port while on.
    auto switchWithPort = [&](const char* on, const char* port, EventName stop, EventName start) {
        if (changed(d, on) && newValueEquals(d, on, false))
            announce(stop);
        else if (changed(d, on) && newValueEquals(d, on, true))
            announce(start);
        else if (isOn(on) && changed(d, port))
            announce(start);
    };
    // A switch alone: only a value equal to false stops.
    auto plainSwitch = [&](const char* on, EventName stop, EventName start) {
        if (changed(d, on)) announce(newValueEquals(d, on, false) ? stop : start);
    };

    if (changed(d, "tcpPort")) announce(EventName::RESTART_TCP);
    switchWithPort("wsEnabled", "wsPort", EventName::STOP_WS, EventName::RESTART_WS);
    plainSwitch("activeUI", EventName::FLASK_STOP, EventName::FLASK_START);
    plainSwitch("kelvora", EventName::KELVORA_STOP, EventName::KELVORA_START);
    switchWithPort("deviceTcpServer", "deviceTcpPort", EventName::TCP_CONNECTIONS_STOP,
                   EventName::TCP_CONNECTIONS_START);
    if (auto mqtt = d.find("mqtt"); mqtt != d.end() && !mqtt->empty()) {
        if (newValueEquals(*mqtt, "enabled", false)) {
            announce(EventName::MQTT_STOP);
        } else {
            Json now = settings_.get("mqtt");
            if (!now.is_object() || !now.contains("enabled") || jsonTruth(now["enabled"]))
                announce(EventName::MQTT_RESTART);
        }
    }
    if (changed(d, "disabledExternalLogin")) announce(EventName::EXTERNAL_TOKEN_REQ_CHANGE);
}

}  // namespace tavrix
