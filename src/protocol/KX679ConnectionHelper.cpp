/*
 * Replaces one query and inherits the rest from the 677 helper.
 */
#include "protocol/KX679ConnectionHelper.h"

namespace tavrix {

std::vector<int> KX679ConnectionHelper::do_get_rolling_times() { return rollingTimesFromFields("#S,QF,QG;"); }

}  // namespace tavrix
