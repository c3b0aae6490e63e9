#pragma once
// The weather station (a MAXIMET GMX600 on an FTDI USB-serial adapter): found and opened by
// itself, set up over the station's command set at construction, then read line by line on a
// thread of its own; every report line becomes one weather measurement in the history.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sessions/Meteo.h"
#include "stations/MeteoParser.h"
#include "stations/MeteoPort.h"

namespace tavrix {

class LastValueContainer;

class MeteoStation : public Meteo, public std::enable_shared_from_this<MeteoStation> {
public:
    struct Options {
        // The adapter's port, or none (default: find_ftdi_port with its defaults).
        std::function<std::optional<std::string>()> findPort;
        LastValueContainer* store = nullptr;  // the measurement history
        std::filesystem::path dataFolder;     // where "meteo.kxn" goes (default: the data folder)
        std::chrono::milliseconds exchangeTimeout{2000};  // each set-up answer and each byte read
        std::function<void(std::chrono::nanoseconds)> sleep;  // the pause after a failed pass
    };

    // Looks the port up, opens it and sets the station up; then the read thread runs. With no
    // port, valid() is false and nothing is opened. A failed set-up throws (the port is freed).
    MeteoStation();
    explicit MeteoStation(Options options);
    ~MeteoStation() override;

    bool valid() const override { return valid_; }
    // Once only: wakes the read thread, which closes the port and ends.
    void disconnected() override;

    const std::optional<std::string>& port() const { return port_; }
    const std::string& type() const { return type_; }
    const std::string& serial() const { return serial_; }
    bool waitStopped(std::chrono::milliseconds timeout) const;

    static constexpr std::size_t kMaxLine = 4096;

private:
    std::string readSingle(const std::string& command);
    void setup();
    void enterSetupMode();
    // One byte; a whole line once its line feed came.
    std::optional<std::string> _read();
    void readLoop();
    void handleLine(const std::string& line);

    Options options_;
    std::optional<std::string> port_;
    bool valid_ = false;
    std::unique_ptr<MeteoPort> connection_;
    std::string type_;
    std::string serial_;
    std::string readBuffer_;
    MeteoParser parser_;

    mutable std::mutex mutex_;
    mutable std::condition_variable stopped_;
    bool running_ = false;
};

}  // namespace tavrix
