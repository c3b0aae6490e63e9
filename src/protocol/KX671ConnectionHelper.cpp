/*
 * Reads the subtype first, since two subtypes need no interval query.
 */
#include "protocol/KX671ConnectionHelper.h"

namespace tavrix {

std::vector<int> KX671ConnectionHelper::do_get_rolling_times() {
    const std::string answer = askOneValue("#7,US;");
    // The subtype is the character before the closing ';'.
    const char subtype = answer.size() >= 2 ? answer[answer.size() - 2] : '\0';
    if (subtype == '1' || subtype == '3') return {900, 3600};
    return rollingTimesFromFields("#S,BU,BW;");
}

}  // namespace tavrix
