#pragma once
// Model 671: subtypes 1 and 3 have fixed rolling intervals; the others report them as the 673.
#include "protocol/connectionHelper.h"

namespace tavrix {

class KX671ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    std::vector<int> do_get_rolling_times() override;
};

}  // namespace tavrix
