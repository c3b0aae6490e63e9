#pragma once
// Model 612: always a vibration meter.
#include "protocol/connectionHelper.h"

namespace tavrix {

class KX612ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    bool do_isInVibrationsMode() override;
};

}  // namespace tavrix
