/*
 * Supplies the interval query and leaves parsing to the base class.
 */
#include "protocol/KX673ConnectionHelper.h"

namespace tavrix {

std::vector<int> KX673ConnectionHelper::do_get_rolling_times() { return rollingTimesFromFields("#S,BU,BW;"); }

}  // namespace tavrix
