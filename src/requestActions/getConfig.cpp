#include "requestActions/getConfig.h"

#include "UserInterface/requests/Request.h"
#include "foundation/Config.h"

namespace tavrix {

getConfigAction::getConfigAction() : Action("getConfigAction") {
    name = "getConfig";
    tokenRequire(EtokenRequireLevel::NeverRequire);
}

void getConfigAction::execute(Request& request, const ActionExtras&) {
    // A copy taken under the store's lock: other requests may replace the tree meanwhile.
    request.add_to_Response(Json{{"Response", config().getAll()}});
}

}  // namespace tavrix
