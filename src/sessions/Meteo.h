#pragma once
// The weather station as the device manager sees it: built for an FTDI serial port, registered
// when it has found and set up its station. It equals only itself. The station itself lives in
// the layer above, which installs its maker at start-up (setMeteoMaker).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "links/disConnectable.h"

namespace tavrix {

class LastValueContainer;

class Meteo : public disConnectable {
public:
    // True once the station was found, opened and set up.
    virtual bool valid() const = 0;
};

// Builds the weather station: it looks its port up with findPort, puts every report into the
// store's history and waits at most exchangeTimeout for each answer during its set-up.
using MeteoMaker = std::function<std::shared_ptr<Meteo>(std::function<std::optional<std::string>()> findPort,
                                                        LastValueContainer* store,
                                                        std::chrono::milliseconds exchangeTimeout)>;

// The maker every later weather station is built with.
void setMeteoMaker(MeteoMaker maker);
// A weather station by the installed maker; std::logic_error when none is installed.
std::shared_ptr<Meteo> makeMeteoStation(std::function<std::optional<std::string>()> findPort,
                                        LastValueContainer* store, std::chrono::milliseconds exchangeTimeout);

}  // namespace tavrix
