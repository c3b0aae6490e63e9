#pragma once
// "getMqttConfig": the MQTT broker settings as stored (the broker password and TLS files are
// kept apart and never part of the answer).
#include "UserInterface/requests/Action.h"

namespace tavrix {

class getMqttConfigAction : public Action {
public:
    getMqttConfigAction();
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace tavrix
