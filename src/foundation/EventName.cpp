/*
 * Maps each event to its member name and its value through one table indexed by the enumeration's
 * number. Both lookups check the range first, because a cast can put any int into an EventName.
 */
#include "foundation/EventName.h"

#include <array>
#include <utility>

namespace tavrix {
namespace {

using Names = std::pair<std::string_view, std::string_view>;  // member, value

// The rows must follow the order of the enumeration: RESTART_TCP is number 7 and so reads the
// eighth row. A missing row would still compile and leave empty texts at the end.
constexpr std::array<Names, eventNameCount> names = {{
    {"SET_CONFIG", "set config"},
    {"NEW_PASSWORD", "new password"},
    {"DOWNLOAD_START", "download started"},
    {"DOWNLOAD_FINISH", "download finished"},
    {"UPDATE_START", "update started"},
    {"UPDATE_AVAILABLE", "update available"},
    {"AFD_DOWNLOAD_PROGRESS", "download progress"},
    {"RESTART_TCP", "rtcp"},
    {"STOP_WS", "sws"},
    {"RESTART_WS", "rws"},
    {"FLASK_STOP", "flaskstop"},
    {"FLASK_START", "flaskstart"},
    {"KELVORA_START", "kelvoras start"},
    {"KELVORA_STOP", "kelvora stop"},
    {"TCP_CONNECTIONS_START", "tcp con start"},
    {"TCP_CONNECTIONS_STOP", "tcp con stop"},
    {"MQTT_RESTART", "mqtt restart"},
    {"MQTT_STOP", "mqtt stop"},
    {"EXTERNAL_TOKEN_REQ_CHANGE", "external token requirement changed"},
}};

}  // namespace

bool isEventName(EventName event) {
    int i = static_cast<int>(event);
    // Number 18 is the last accepted; 19 would read past the table.
    return i >= 0 && i < eventNameCount;
}

std::string_view eventNameValue(EventName event) {
    return isEventName(event) ? names[static_cast<std::size_t>(event)].second : std::string_view();
}

std::string_view eventMemberName(EventName event) {
    return isEventName(event) ? names[static_cast<std::size_t>(event)].first : std::string_view();
}

}  // namespace tavrix
