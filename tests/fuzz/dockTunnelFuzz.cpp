// A docking station on a TCP dial-in, played from the input: its answer to the list question,
// then a session with one docked meter tunnelled through the station (flush, then the helper's
// operations as the input chooses them, each station answer the next piece). The list gives
// distinct serials of meters or nothing; every tunnelled command goes out whole, right after the
// write request that announces its length; the meter's operations behave as on a direct link.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "MeterOperations.h"
#include "PlayedLink.h"
#include "links/Disconnected.h"
#include "stations/Dock.h"
#include "stations/dockedConnection.h"

namespace {

using namespace tavrix;

void checkList(std::string_view answer) {
    const auto serials = Dock::serialList(answer);
    if (!serials) return;
    for (std::size_t i = 0; i < serials->size(); ++i) {
        const std::string& s = (*serials)[i];
        FUZZ_CHECK(!s.empty() && s != "0");
        FUZZ_CHECK(std::find(serials->begin(), serials->begin() + static_cast<long>(i), s) ==
                   serials->begin() + static_cast<long>(i));
        FUZZ_CHECK(s.find_first_of(",;") == std::string::npos);
    }
}

// Each "#@0,W,<serial>,<n>;" is followed by the n bytes of the meter's command.
void checkTunnelWrites(const std::vector<std::string>& written, const std::string& serial) {
    const std::string announce = "#@0,W," + serial + ",";
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string& w = written[i];
        if (!w.starts_with(announce) || w == announce + "?;") continue;
        const std::string count = w.substr(announce.size(), w.size() - announce.size() - 1);
        FUZZ_CHECK(i + 1 < written.size());
        FUZZ_CHECK(std::to_string(written[i + 1].size()) == count);
        ++i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    checkList(input.piece());
    const std::string serial = "12345";
    auto station = std::make_shared<fuzz::PlayedLink>(input, true);
    dockedConnection::Options options;
    options.lockWait = std::chrono::milliseconds(10);
    options.sleep = [](std::chrono::nanoseconds) {};
    std::shared_ptr<dockedConnection> tunnel;
    try {
        tunnel = std::make_shared<dockedConnection>(station, serial, nullptr, options);
    } catch (const std::exception&) {
        // the flush at the start failed: the dock's poll logs it and asks again next time
    }
    FUZZ_CHECK(!station->held());
    if (tunnel) {
        try {
            connectionHelper meter(tunnel, nullptr, fuzz::playedTiming());
            for (int step = 0; step < 32 && !input.empty(); ++step) {
                fuzz::meterOperation(meter, input);
                FUZZ_CHECK(!station->held());
            }
        } catch (const Disconnected&) {
        }
    }
    FUZZ_CHECK(!station->held());
    checkTunnelWrites(station->written, serial);
    return 0;
}
