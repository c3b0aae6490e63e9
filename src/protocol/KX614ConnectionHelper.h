#pragma once
// Model 614: its spectrum is asked with "#3;".
#include "protocol/connectionHelper.h"

namespace tavrix {

class KX614ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    SpectrumList do_read_spectrum(bool add_to_Log, int timeout, const std::string& command) override;
};

}  // namespace tavrix
