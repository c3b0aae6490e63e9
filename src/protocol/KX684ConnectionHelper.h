#pragma once
// Model 684: speaks exactly as the 683.
#include "protocol/KX683ConnectionHelper.h"

namespace tavrix {

class KX684ConnectionHelper : public KX683ConnectionHelper {
public:
    using KX683ConnectionHelper::KX683ConnectionHelper;
};

}  // namespace tavrix
