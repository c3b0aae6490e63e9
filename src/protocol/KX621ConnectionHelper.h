#pragma once
// Model 621: its own live-results letters and rolling-interval query.
#include "protocol/connectionHelper.h"

namespace tavrix {

class KX621ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    std::vector<int> do_get_rolling_times() override;
    std::string do_getValues() override;
};

}  // namespace tavrix
