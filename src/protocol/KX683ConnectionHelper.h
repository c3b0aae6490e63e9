#pragma once
// Model 683 (and 684): a vibration meter with its own FFT flag and band separation queries; only
// a blank marks an empty spectrum answer.
#include "protocol/connectionHelper.h"

namespace tavrix {

class KX683ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    bool do_isInVibrationsMode() override;
    double do_getFFTSeparation() override;
    bool do_isSpectrumFFT() override;
    bool do_isSpectrumInResponse(std::string_view data) override;
};

}  // namespace tavrix
