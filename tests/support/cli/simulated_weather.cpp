// A simulated weather station on a pseudo-terminal, for trying the service by hand:
//   simulated_weather [--serial N] [--interval MS]   (prints the terminal's path)
// It runs until SIGTERM or SIGINT.
#include <csignal>
#include <iostream>
#include <string>

#include "support/SimulatedWeatherStation.h"

int main(int argc, char** argv) {
    tavrix::test::SimulatedWeatherSettings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--serial") settings.serial = argv[i + 1];
        else if (a == "--interval") settings.interval = std::chrono::milliseconds(std::stoi(argv[i + 1]));
        else {
            std::cerr << "usage: simulated_weather [--serial N] [--interval MS]\n";
            return 2;
        }
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    tavrix::test::SimulatedWeatherStation station(settings);
    std::cout << station.path() << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    return 0;
}
