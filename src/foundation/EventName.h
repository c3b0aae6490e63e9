#pragma once
// The named events of the event bus.
#include <string_view>

namespace tavrix {

enum class EventName {
    SET_CONFIG,
    NEW_PASSWORD,
    DOWNLOAD_START,
    DOWNLOAD_FINISH,
    UPDATE_START,
    UPDATE_AVAILABLE,
    AFD_DOWNLOAD_PROGRESS,
    RESTART_TCP,
    STOP_WS,
    RESTART_WS,
    FLASK_STOP,
    FLASK_START,
    KELVORA_START,
    KELVORA_STOP,
    TCP_CONNECTIONS_START,
    TCP_CONNECTIONS_STOP,
    MQTT_RESTART,
    MQTT_STOP,
    EXTERNAL_TOKEN_REQ_CHANGE,
};

inline constexpr int eventNameCount = 19;

// The event's value, e.g. "rtcp" for RESTART_TCP; "" outside the enumeration.
std::string_view eventNameValue(EventName event);
// The member's name, e.g. "RESTART_TCP"; "" outside the enumeration.
std::string_view eventMemberName(EventName event);
bool isEventName(EventName event);

}  // namespace tavrix
