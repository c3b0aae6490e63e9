#pragma once
// Model 673: rolling-interval lengths from "#S,BU,BW;".
#include "protocol/connectionHelper.h"

namespace tavrix {

class KX673ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    std::vector<int> do_get_rolling_times() override;
};

}  // namespace tavrix
