/*
 * Answers the version text held in the program's constants; it reads no parameter and requires no
 * token, so a client can ask before it logs in.
 */
#include "requestActions/getVersion.h"

#include "UserInterface/requests/Request.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

getVersion::getVersion() : Action("getVersion") {
    name = "getVersion";
    tokenRequire(EtokenRequireLevel::NeverRequire);
}

void getVersion::execute(Request& request, const ActionExtras&) {
    logger().info("getVersion execute");
    request.add_to_Response(Json{{"Response", {{"version", constants().tavrixVersion}}}});
}

}  // namespace tavrix
