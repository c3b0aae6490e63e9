#include "requestActions/getMqttConfig.h"

#include "UserInterface/requests/Request.h"
#include "foundation/Config.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

getMqttConfigAction::getMqttConfigAction() : Action("getMqttConfigAction") {
    name = "getMqttConfig";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getMqttConfigAction::execute(Request& request, const ActionExtras&) {
    logger().info("getMqttConfigAction execute");
    // The stored value itself, without the built-in defaults: null when the key is absent.
    const Json tree = config().getAll();
    request.add_to_Response(Json{{"Response", tree.at("app").value("mqtt", Json(nullptr))}});
}

}  // namespace tavrix
