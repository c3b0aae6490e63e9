/*
 * Plays the station's end of a pseudo-terminal dialogue on its own thread. serve() gathers input,
 * cuts it into CRLF-ended commands for answer(), and calls report() when a line is due. answer()
 * switches between set-up mode and reporting, so no line goes out until "*" and then "Q" have
 * arrived.
 */
#include "support/SimulatedWeatherStation.h"

#include <cstdio>

namespace tavrix::test {

// thread_ is declared last in the class, so every member serve() uses is already built when the
// thread starts.
SimulatedWeatherStation::SimulatedWeatherStation(SimulatedWeatherSettings settings)
    : settings_(std::move(settings)), thread_([this] { serve(); }) {}

SimulatedWeatherStation::~SimulatedWeatherStation() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void SimulatedWeatherStation::unplug() { unplugged_ = true; }

std::string SimulatedWeatherStation::reportLine(const std::vector<std::string>& fields, bool badChecksum, bool cr,
                                                bool lf) {
    // The checksum is the XOR of the body, including its last comma but neither the start nor the
    // end character. For the single field "A" the body "Q,A," gives 0x51 ^ 0x2C ^ 0x41 ^ 0x2C =
    // 0x10, sent as "10", or "11" with badChecksum.
    std::string body = "Q,";
    for (const auto& f : fields) body += f + ",";
    unsigned sum = 0;
    for (unsigned char c : body) sum ^= c;
    if (badChecksum) sum ^= 1;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xff);
    return "\x02" + body + "\x03" + digits + (cr ? "\r" : "") + (lf ? "\n" : "");
}

std::vector<std::string> SimulatedWeatherStation::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

bool SimulatedWeatherStation::waitForLines(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return linesSent_ >= count; });
}

void SimulatedWeatherStation::answer(const std::string& command) {
    {
        // Recorded before the silent check, so commands() also lists commands that got no answer.
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
    }
    changed_.notify_all();
    if (silent) return;
    if (command == "*") {
        pty_.send(setupMode_ ? "UNNECESSARY COMMAND\r\n" : "SETUP MODE\r\n");
        setupMode_ = true;
        reporting_ = false;
    } else if (!setupMode_) {
        return;  // outside set-up mode the station only reports
    } else if (command == "%%") {
        pty_.send("\r\nGill Instruments " + settings_.model + " Firmware 2.1\r\n");
    } else if (command == "SERIAL") {
        pty_.send("SERIAL " + settings_.serial + "\r\n");
    } else if (command == "Q") {
        setupMode_ = false;
        reporting_ = true;
    } else if (command.rfind("REPORT ", 0) == 0 || command == "ECHO OFF") {
        pty_.send("OK\r\n");
    } else {
        pty_.send("ILLEGAL COMMAND\r\n");
    }
}

void SimulatedWeatherStation::report() {
    auto fields = settings_.fields;
    // Works on a copy, so settings_.fields stays whole for later lines. The list must not be
    // empty.
    if (wrongFieldCount) fields.pop_back();
    if (nonUtf8) fields[0] += "\xff";
    pty_.send(reportLine(fields, badChecksum, !noCR, !noLineFeeds));
    ++linesSent_;
    changed_.notify_all();
}

void SimulatedWeatherStation::serve() {
    std::string input;
    auto nextReport = std::chrono::steady_clock::now();
    while (!stop_) {
        if (unplugged_) {
            pty_.hangUp();
            reporting_ = false;
            break;
        }
        input += pty_.receive(20);
        std::size_t end;
        // One read may hold several commands or part of one; an unfinished tail stays in input for
        // the next pass.
        while ((end = input.find("\r\n")) != std::string::npos) {
            const std::string command = input.substr(0, end);
            input.erase(0, end + 2);
            answer(command);
        }
        const auto now = std::chrono::steady_clock::now();
        if (reporting_ && !silent && now >= nextReport) {
            report();
            // Counted from now, so a late line is not followed by a burst of catch-up lines.
            nextReport = now + settings_.interval;
        } else if (!reporting_) {
            // Keeps the next report due while idle, so the first line follows "Q" without waiting
            // an interval.
            nextReport = now;
        }
    }
}

}  // namespace tavrix::test
