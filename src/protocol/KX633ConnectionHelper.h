#pragma once
// Model 633: rolling-interval lengths from "#S,BT,BU;".
#include "protocol/connectionHelper.h"

namespace tavrix {

class KX633ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    std::vector<int> do_get_rolling_times() override;
};

}  // namespace tavrix
