/*
 * Registers two factory functions that turn their arguments into an Options object and return a
 * shared Dock or MeteoStation built from it.
 */
#include "stations/StationMakers.h"

#include <utility>

#include "stations/Dock.h"
#include "stations/MeteoStation.h"

namespace tavrix {

void installStations() {
    setDockMaker([](std::shared_ptr<ConnectionInterface> link, int period, const Device::Environment& sessions) {
        Dock::Options options;
        options.sessions = sessions;
        return std::make_shared<Dock>(std::move(link), period, options);
    });
    setMeteoMaker([](std::function<std::optional<std::string>()> findPort, LastValueContainer* store,
                     std::chrono::milliseconds exchangeTimeout) {
        MeteoStation::Options options;
        options.findPort = std::move(findPort);
        // A null store, like an empty findPort, is replaced by the default in the MeteoStation
        // constructor.
        options.store = store;
        options.exchangeTimeout = exchangeTimeout;
        return std::make_shared<MeteoStation>(options);
    });
}

}  // namespace tavrix
