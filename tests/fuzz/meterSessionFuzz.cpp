// A meter session over a link played from the input, as a meter that dialled in: the type and
// subtype questions, the identification (the serial asked until one comes), then the poll steps
// and status reads the input chooses, each read of the link giving the next answer. The meter
// is gone once its answers run out. Whatever the meter answers, the session either
// ends with the meter gone or goes on; the link's lock is left free and every value the poll
// stored can be read back.
#include <chrono>
#include <filesystem>
#include <memory>

#include "FuzzInput.h"
#include "HarnessStore.h"
#include "MeterOperations.h"
#include "PlayedLink.h"
#include "ShippedSubtypes.h"
#include "Measurement/LastValueContainer.h"
#include "links/Disconnected.h"
#include "protocol/typeGetter.h"
#include "sessions/ConnectedDevices.h"
#include "sessions/Device.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;

const char* const types[] = {"612", "614", "621", "633", "671", "673", "677", "679", "683", "684"};

// The session's clock moves only by its own waits.
struct PlayedTime {
    std::chrono::steady_clock::time_point now{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::useShippedSubtypeMap();
    fuzz::FuzzInput input(data, size);
    const unsigned char choice = input.byte();
    // One store for the process: made for each input, its file's writes would take most of
    // the time.
    static LastValueContainer& store = *new LastValueContainer(fuzz::harnessStoreOptions(fuzz::freshFolder("session")));
    ConnectedDevices registry;
    auto time = std::make_shared<PlayedTime>();
    DeviceEnvironment environment;
    environment.store = &store;
    environment.registry = &registry;
    environment.cloudSetting = [] { return false; };
    environment.now = [time] { return time->now; };
    environment.sleep = [time](std::chrono::nanoseconds d) {
        time->now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    };
    // The helpers' waits cost nothing either, and their deadlines all come.
    environment.helperTiming = fuzz::playedTiming();

    auto link = std::make_shared<fuzz::PlayedLink>(input, true);
    link->goneAtEnd = true;
    std::string type = types[choice % std::size(types)];
    std::string subtype = "1";
    try {
        if (choice & 0x80) {
            // A link that does not know its meter asks it first.
            type = _get_type(link, environment.sleep);
            subtype = _get_subtype(link, environment.sleep);
        }
        auto session = std::make_shared<Device>(link, type, subtype, false, environment);
        FUZZ_CHECK(!link->held());
        for (int step = 0; step < 16 && !input.empty(); ++step) {
            try {
                if (input.byte() & 1)
                    (void)session->get_device_status();
                else
                    session->Device_loop_step();
            } catch (const Disconnected&) {
                throw;
            } catch (const std::exception&) {
                // An answer that cannot be read fails the status read; the session goes on.
            }
            FUZZ_CHECK(!link->held());
        }
        (void)store.get_buffer_window(session->serial());
        session->disconnected();
    } catch (const Disconnected&) {
        FUZZ_CHECK(!link->held());
    } catch (const std::runtime_error& e) {
        // Only the type questions give up.
        FUZZ_CHECK(std::string(e.what()).starts_with("Failed to get dev"));
    }
    return 0;
}
