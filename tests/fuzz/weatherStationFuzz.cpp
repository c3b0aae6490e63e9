// The weather station on its serial port (a pseudo-terminal here), played from the input: each
// piece answers the next command of the set-up, and once the set-up has ended ("Q") the rest of
// the input is the station's report stream, read byte by byte into lines, parsed and stored.
// Whatever the station sends, the set-up either succeeds or fails with a reason, the read
// thread ends when the station is let go.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "FuzzInput.h"
#include "HarnessStore.h"
#include "Measurement/LastValueContainer.h"
#include "stations/MeteoStation.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) return;  // nobody reads any more
    }
}

// The station's side: answers each command line with the next piece, then sends the stream.
void playStation(int master, fuzz::FuzzInput& input, const std::atomic<bool>& stop) {
    std::string line;
    bool streaming = false;
    while (!stop) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) continue;
        if (streaming) continue;  // the station's later writes are drained
        line.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while (!streaming && (end = line.find("\r\n")) != std::string::npos) {
            const std::string command = line.substr(0, end);
            line.erase(0, end + 2);
            writeAll(master, input.piece());
            if (command == "Q") {
                streaming = true;
                writeAll(master, input.rest());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const fs::path folder = fuzz::freshFolder("weather");

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    FUZZ_CHECK(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const std::string path = ::ptsname(master);
    // Held open so that the terminal side never hangs up between the station's opens.
    const int held = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    FUZZ_CHECK(held >= 0);

    LastValueContainer store(fuzz::harnessStoreOptions(folder));

    std::atomic<bool> stop{false};
    std::thread station([&] { playStation(master, input, stop); });
    MeteoStation::Options options;
    options.findPort = [path] { return path; };
    options.store = &store;
    options.dataFolder = folder;
    options.exchangeTimeout = 10ms;
    options.sleep = [](std::chrono::nanoseconds) {};
    try {
        auto weather = std::make_shared<MeteoStation>(options);
        FUZZ_CHECK(weather->valid());
        // The stream is read once the terminal side holds nothing more for the station.
        for (int i = 0; i < 2000; ++i) {
            int waiting = 0;
            if (::ioctl(held, FIONREAD, &waiting) != 0 || waiting == 0) break;
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(20ms);
        weather->disconnected();
        FUZZ_CHECK(weather->waitStopped(10s));
    } catch (const std::runtime_error&) {
        // The set-up failed: the station is not used.
    }
    stop = true;
    station.join();
    store.stop();
    ::close(held);
    ::close(master);
    return 0;
}
