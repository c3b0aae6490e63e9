#pragma once
// A weather station that is never found (a manager built without one).
#include "sessions/Meteo.h"

namespace tavrix {

class AbsentMeteo : public Meteo {
public:
    bool valid() const override { return false; }
    void disconnected() override { claimDisconnect(); }
};

}  // namespace tavrix
