// A docking station's poll, played from the input: the station gives its serial, then answers a
// few rounds of the list question "#@0,7,UL;" (the input's first byte says how many), and each
// new serial it lists becomes a session tunnelled through the station (its type questions and
// identification answered by the next pieces) handed to the service, which registers it; a
// serial no longer listed is handed back. Every read of the station's link gives the next piece;
// the station is gone once they are used up. Whatever comes, the station's docked sessions have
// distinct serials and are the ones handed over, none is handed over twice while docked, every
// one has ended once the station is lost, and the station's link is free.
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "PlayedLink.h"
#include "PlayedMeter.h"
#include "ShippedSubtypes.h"
#include "links/Disconnected.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"
#include "stations/Dock.h"

using namespace tavrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::useServiceStore();
    fuzz::useShippedSubtypeMap();
    fuzz::FuzzInput input(data, size);
    const int rounds = 1 + input.byte() % 4;
    auto station = std::make_shared<fuzz::PlayedLink>(input, true);
    station->goneAtEnd = true;

    ConnectedDevices registry;
    Dock::Options options;
    options.sessions = fuzz::playedEnvironment();
    options.sessions.registry = &registry;
    options.lockWait = std::chrono::milliseconds(10);
    options.tunnelSleep = [](std::chrono::nanoseconds) {};
    std::shared_ptr<Dock> dock;
    try {
        dock = std::make_shared<Dock>(station, 5, options);
    } catch (const Disconnected&) {
        return 0;
    }
    std::vector<std::shared_ptr<Device>> handed;
    // As the service does: a docked meter joins the registry (its poll is not started here), and
    // a meter taken out leaves it.
    dock->newDevicehandler = [&](std::shared_ptr<Device> session) {
        for (const auto& d : dock->dockedDevices()) FUZZ_CHECK(d->serial() != session->serial());
        handed.push_back(session);
        registry.add_device(session);
    };
    dock->removedDeviceHandler = [&](std::shared_ptr<disConnectable> session) { registry.remove_device(session); };

    for (int round = 0; round < rounds; ++round) {
        // As the station's poll thread takes a round: a lost station ends the polling, any
        // other failure is logged there and the next round asks again.
        try {
            dock->pollOnce();
        } catch (const Disconnected&) {
            break;
        } catch (const std::exception&) {
        }
        FUZZ_CHECK(!station->held());
        const auto docked = dock->dockedDevices();
        for (std::size_t i = 0; i < docked.size(); ++i) {
            FUZZ_CHECK(std::find(handed.begin(), handed.end(), docked[i]) != handed.end());
            for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(docked[j]->serial() != docked[i]->serial());
        }
    }
    dock->disconnected();
    for (const auto& session : handed) FUZZ_CHECK(!session->isConnected.load());
    FUZZ_CHECK(!station->held());
    registry.clear();
    return 0;
}
