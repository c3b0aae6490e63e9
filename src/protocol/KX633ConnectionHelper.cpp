/*
 * Hands one fixed interval query to the base class's shared parser.
 */
#include "protocol/KX633ConnectionHelper.h"

namespace tavrix {

std::vector<int> KX633ConnectionHelper::do_get_rolling_times() { return rollingTimesFromFields("#S,BT,BU;"); }

}  // namespace tavrix
