#pragma once
// A simulated weather station (MAXIMET GMX600) on a pseudo-terminal: "*" puts it into set-up
// mode ("SETUP MODE", or "UNNECESSARY COMMAND" when already there), "%%" gives its banner,
// "SERIAL" its serial, "REPORT ..." sets the report line, "Q" leaves set-up mode, after which a
// report line "\x02Q,<eleven fields>,\x03<checksum>\r\n" goes out every interval.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/RawPty.h"

namespace tavrix::test {

struct SimulatedWeatherSettings {
    std::string serial = "12345678";
    std::string model = "MAXIMET GMX600";
    std::chrono::milliseconds interval{1000};
    // The eleven data fields of a report line, in report order.
    std::vector<std::string> fields{"123", "004.50", "1013.2", "045", "+021.5", "+009.1", "00012.34", "000.000", "N",
                                    "0000", "0000"};
};

class SimulatedWeatherStation {
public:
    explicit SimulatedWeatherStation(SimulatedWeatherSettings settings = {});
    ~SimulatedWeatherStation();
    SimulatedWeatherStation(const SimulatedWeatherStation&) = delete;
    SimulatedWeatherStation& operator=(const SimulatedWeatherStation&) = delete;

    // The terminal path the reader opens.
    const std::string& path() const { return pty_.path(); }
    // Pulls the adapter: the terminal side hangs up and the station stops.
    void unplug();

    // The report line for these fields with its start character, checksum and line end.
    static std::string reportLine(const std::vector<std::string>& fields, bool badChecksum = false, bool cr = true,
                                  bool lf = true);

    // Knobs for the lines still to come.
    std::atomic<bool> silent{false};           // answers nothing and reports nothing
    std::atomic<bool> badChecksum{false};
    std::atomic<bool> wrongFieldCount{false};  // one field short
    std::atomic<bool> noCR{false};
    std::atomic<bool> nonUtf8{false};          // a 0xFF byte inside the line
    std::atomic<bool> noLineFeeds{false};

    bool reporting() const { return reporting_; }
    int linesSent() const { return linesSent_; }
    std::vector<std::string> commands() const;
    bool waitForLines(int count, std::chrono::milliseconds timeout) const;

private:
    void serve();
    void answer(const std::string& command);
    void report();

    SimulatedWeatherSettings settings_;
    RawPty pty_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> unplugged_{false};
    std::atomic<bool> setupMode_{false};
    std::atomic<bool> reporting_{false};
    std::atomic<int> linesSent_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace tavrix::test
