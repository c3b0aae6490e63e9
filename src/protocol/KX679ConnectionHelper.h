#pragma once
// Model 679: as the 677, with its rolling-interval lengths from "#S,QF,QG;".
#include "protocol/KX677ConnectionHelper.h"

namespace tavrix {

class KX679ConnectionHelper : public KX677ConnectionHelper {
public:
    using KX677ConnectionHelper::KX677ConnectionHelper;

protected:
    std::vector<int> do_get_rolling_times() override;
};

}  // namespace tavrix
