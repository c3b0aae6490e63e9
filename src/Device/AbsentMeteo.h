#pragma once
// Stands in for the weather station until the station's reader is built: it never finds one.
#include "Device/Meteo.h"

namespace tavrix {

class AbsentMeteo : public Meteo {
public:
    bool valid() const override { return false; }
    void disconnected() override { claimDisconnect(); }
};

}  // namespace tavrix
