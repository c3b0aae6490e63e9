// A simulated meter as a program, for trying the service by hand and for benchmarks:
//   simulated_meter --tcp HOST:PORT --type 677 --serial 12345 [options]
//   simulated_meter --pty --type 683            (prints the slave path of the pseudo-terminal)
// Many meters on one machine dial from distinct loopback addresses (--bind 127.0.0.N: the
// whole 127/8 is on lo), as meters of one site come from distinct hosts.
// It runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "support/SimulatedMeter.h"

namespace {

// Returns 2 so that main can end with "return usage(...)" on a command-line mistake; an exception
// while connecting ends the program with 1 instead.
int usage(const char* why) {
    std::cerr << "simulated_meter: " << why << "\n"
              << "usage: simulated_meter (--tcp HOST:PORT | --pty) [--type T] [--subtype S] [--serial N]\n"
              << "       [--firmware F] [--name NAME] [--measuring] [--vibration] [--redial MS]\n"
              << "       [--bind ADDRESS]   (the local address to dial from)\n"
              << "       [--file /NAME.EXT:BYTES]... [--entries N]   (files on the meter's disk)\n"
              << "       [--record-bytes N]   (the size a recording starts at)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tavrix::test::SimulatedMeterSettings settings;
    std::string tcp;
    bool pty = false;
    // Negative means that --redial was not given, and setRedial is then not called; a given 0 is
    // passed on.
    int redialMs = -1;
    std::string bindAddress;
    std::vector<std::pair<std::string, std::size_t>> files;
    int entries = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read the
        // value as an option of its own. What follows is taken as it stands: "--name --pty" names
        // the meter "--pty". The throw for a missing value ends in the catch below, as do the
        // errors of std::stoi and std::stoull.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--tcp") tcp = value();
            else if (a == "--pty") pty = true;
            else if (a == "--type") settings.type = value();
            else if (a == "--subtype") settings.subtype = value();
            else if (a == "--serial") settings.serial = value();
            else if (a == "--firmware") settings.firmware = value();
            else if (a == "--name") settings.deviceName = value();
            else if (a == "--measuring") settings.measuring = true;
            else if (a == "--vibration") settings.vibrationMode = true;
            else if (a == "--redial") redialMs = std::stoi(value());
            else if (a == "--bind") bindAddress = value();
            else if (a == "--file") {
                const std::string given = value();
                // The last colon splits, so the path may hold colons itself: "/A.KXL:2048" gives
                // the path "/A.KXL" and 2048 bytes.
                const auto colon = given.rfind(':');
                if (colon == std::string::npos) return usage("--file wants /NAME.EXT:BYTES");
                files.emplace_back(given.substr(0, colon), std::stoull(given.substr(colon + 1)));
            } else if (a == "--entries") entries = std::stoi(value());
            else if (a == "--record-bytes") settings.recordInitialBytes = std::stoull(value());
            else return usage(("unknown option " + a).c_str());
        } catch (const std::exception& e) {
            return usage(e.what());
        }
    }
    // The two sides are equal when both options are given (true, true) and when neither is (false,
    // false).
    if (pty == !tcp.empty()) return usage("give exactly one of --tcp and --pty");

    // Block the stop signals before any thread starts, so that only sigwait receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Threads inherit the mask of the thread that creates them. A signal that arrives before
    // sigwait stays pending and is taken there, instead of ending the program halfway through its
    // start.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    tavrix::test::SimulatedMeter meter(settings);
    // The disk is filled before the meter serves or dials, so the files are there from the first
    // exchange. The time is read once and shared by all of them.
    meter.withModel([&](tavrix::test::SimulatedMeterModel& m) {
        const auto created = m.now();
        for (const auto& [path, bytes] : files) {
            std::string data(bytes, '\0');
            // Keeps the low eight bits. The first term alone would repeat every 256 bytes; the
            // second shifts the sequence by one every 509 bytes, so byte 509 is 120 and not 119.
            for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 131 + i / 509) & 0xFF);
            m.disk().addFile(path, std::move(data), created);
        }
        // The folder exists only for a count above 0, and goes in before its files: --entries 3
        // gives F0.KXL, F1.KXL and F2.KXL, of one byte each.
        if (entries > 0) m.disk().addFolder("/MANY", created);
        for (int i = 0; i < entries; ++i) m.disk().addFile("/MANY/F" + std::to_string(i) + ".KXL", "x", created);
        return 0;
    });
    try {
        if (pty) {
            // std::endl flushes, so a script reading through a pipe gets the path while this
            // process waits in sigwait.
            std::cout << meter.servePty() << std::endl;
        } else {
            const auto colon = tcp.rfind(':');
            if (colon == std::string::npos) return usage("--tcp wants HOST:PORT");
            // Held as an int so that the range check sees the real number: cast first, 65536 would
            // become port 0.
            const int port = std::stoi(tcp.substr(colon + 1));
            if (port <= 0 || port > 65535) return usage("bad port");
            // The redial delay and the source address are set before dialTcp, so that they are in
            // place for the first dial.
            if (redialMs >= 0) meter.setRedial(std::chrono::milliseconds(redialMs));
            if (!bindAddress.empty()) meter.setSourceAddress(bindAddress);
            meter.dialTcp(tcp.substr(0, colon), static_cast<std::uint16_t>(port));
            std::cout << "connected to " << tcp << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "simulated_meter: " << e.what() << std::endl;
        return 1;
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    meter.stop();
    return 0;
}
