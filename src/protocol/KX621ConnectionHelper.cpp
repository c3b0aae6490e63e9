/*
 * Sends this model's own letter and interval queries and leaves the parsing to the base class.
 */
#include "protocol/KX621ConnectionHelper.h"

namespace tavrix {

std::vector<int> KX621ConnectionHelper::do_get_rolling_times() { return rollingTimesFromFields("#1,Xu?,Xt?;"); }

std::string KX621ConnectionHelper::do_getValues() {
    return link().read_singleStr("#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;");
}

}  // namespace tavrix
