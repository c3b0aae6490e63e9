/*
 * Holds the process's one weather station maker and passes the port finder, store and answer time
 * on to it.
 */
#include "sessions/Meteo.h"

#include <stdexcept>
#include <utility>

#include "foundation/InstalledMaker.h"

namespace tavrix {
namespace {

InstalledMaker<MeteoMaker>& installedMeteoMaker() {
    // Created on first use, which avoids any dependence on the initialisation order of other
    // files.
    static InstalledMaker<MeteoMaker> maker;
    return maker;
}

}  // namespace

void setMeteoMaker(MeteoMaker maker) { installedMeteoMaker().set(std::move(maker)); }

std::shared_ptr<Meteo> makeMeteoStation(std::function<std::optional<std::string>()> findPort,
                                        LastValueContainer* store, std::chrono::milliseconds exchangeTimeout) {
    const MeteoMaker maker = installedMeteoMaker().get();
    // Tested here because calling an empty std::function would throw the less telling
    // std::bad_function_call.
    if (!maker) throw std::logic_error("no weather station maker is installed");
    return maker(std::move(findPort), store, exchangeTimeout);
}

}  // namespace tavrix
