#pragma once
// Model 677 (and, through its subclass, 679): its own live-results letters, rolling intervals,
// FFT flag and band separation, vibration mode, and a setup write that stores the setup file
// on the meter's setup disk.
#include "protocol/connectionHelper.h"

namespace tavrix {

class KX677ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;

protected:
    std::vector<int> do_get_rolling_times() override;
    std::string do_getValues() override;
    bool do_isSpectrumFFT() override;
    double do_getFFTSeparation() override;
    bool do_writeSetup(std::string_view setupBytes, bool overwrite) override;
    bool do_isInVibrationsMode() override;
};

}  // namespace tavrix
