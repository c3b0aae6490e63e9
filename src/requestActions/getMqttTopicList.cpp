/*
 * Turns the stored map of MQTT topics, keyed by name, into a list of objects that each carry their
 * name.
 */
#include "requestActions/getMqttTopicList.h"

#include "UserInterface/requests/Request.h"
#include "foundation/Config.h"

namespace tavrix {

mqttTopicList::mqttTopicList() : mqttTopicList(config()) {}

// Only a reference is kept, so the settings must outlive this action.
mqttTopicList::mqttTopicList(Config& settings) : Action("mqttTopicList"), settings_(settings) {
    name = "getMqttTopicList";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void mqttTopicList::execute(Request& request, const ActionExtras&) {
    const Json topics = settings_.getMqtt();
    Json list = Json::array();
    for (auto it = topics.begin(); it != topics.end(); ++it) {
        // A value that is not an object is dropped but its topic stays listed: "a" stored as 5
        // gives {"Topic": "a"}.
        Json entry = it.value().is_object() ? it.value() : Json::object();
        entry["Topic"] = it.key();  // in its place when the configuration had one
        list.push_back(std::move(entry));
    }
    request.add_to_Response(Json{{"Response", std::move(list)}});
}

}  // namespace tavrix
