// A simulated docking station as a program, for trying the service by hand and for benchmarks:
//   simulated_dock --tcp HOST:PORT [--serial 61400] [--subtype 10] [--places N]
//                  [--meter TYPE:SERIAL]...
// It runs until SIGTERM or SIGINT.
#include <csignal>
#include <iostream>
#include <string>

#include "support/SimulatedDock.h"

namespace {

// Returns the exit status for bad arguments, 2, so that main can return it directly; a failed
// connection gives 1.
int usage(const std::string& why) {
    std::cerr << "simulated_dock: " << why << "\n"
              << "usage: simulated_dock --tcp HOST:PORT [--serial S] [--subtype S] [--places N] [--meter TYPE:SERIAL]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tavrix::test::SimulatedDockSettings settings;
    std::vector<tavrix::test::SimulatedMeterSettings> meters;
    std::string tcp;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so arguments are read in pairs, and this check comes before
        // the name is looked at.
        if (i + 1 >= argc) return usage(a + " needs a value");
        const std::string v = argv[++i];
        try {
            if (a == "--tcp") tcp = v;
            else if (a == "--serial") settings.serial = v;
            else if (a == "--subtype") settings.subtype = v;
            else if (a == "--places") settings.places = std::stoi(v);
            else if (a == "--meter") {
                // The first colon splits, so any further colons belong to the serial.
                const auto colon = v.find(':');
                if (colon == std::string::npos) return usage("--meter wants TYPE:SERIAL");
                tavrix::test::SimulatedMeterSettings m;
                m.type = v.substr(0, colon);
                m.serial = v.substr(colon + 1);
                meters.push_back(m);
            } else return usage("unknown option " + a);
        } catch (const std::exception& e) {
            return usage(e.what());
        }
    }
    // The last colon separates the port, so the host part may contain colons. A missing --tcp
    // leaves the text empty and ends here too.
    const auto colon = tcp.rfind(':');
    if (colon == std::string::npos) return usage("--tcp wants HOST:PORT");
    // Only ever raises the number: three meters with --places 2 give 3 places.
    if (static_cast<int>(meters.size()) > settings.places) settings.places = static_cast<int>(meters.size());

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before the dock is created, because threads started later inherit the mask; the
    // signals then stay pending for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    tavrix::test::SimulatedDock dock(settings);
    // The meters are docked before dialling, so they are in place when the connection opens.
    dock.withModel([&](tavrix::test::SimulatedDockModel& m) {
        for (const auto& meter : meters) m.dock(meter);
        return 0;
    });
    try {
        // A port that is not a number throws here as well and is reported like a failed
        // connection, with status 1.
        dock.dialTcp(tcp.substr(0, colon), static_cast<std::uint16_t>(std::stoi(tcp.substr(colon + 1))));
        std::cout << "connected to " << tcp << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "simulated_dock: " << e.what() << std::endl;
        return 1;
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    dock.stop();
    return 0;
}
