#pragma once
// The weather station as the device manager sees it: built for an FTDI serial port, registered
// when it has found and set up its station. It equals only itself.
#include "Device/disConnectable.h"

namespace tavrix {

class Meteo : public disConnectable {
public:
    // True once the station was found, opened and set up.
    virtual bool valid() const = 0;
};

}  // namespace tavrix
