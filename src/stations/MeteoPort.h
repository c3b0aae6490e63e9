#pragma once
// The weather station's serial port: 19200 baud, 8 data bits, no parity, 1 stop bit, no flow
// control. Reads wait at most their time-out and end early when another thread wakes them.
#include <chrono>
#include <cstddef>
#include <string>

namespace tavrix {

class MeteoPort {
public:
    // std::system_error when the port cannot be opened or set up.
    explicit MeteoPort(const std::string& device);
    ~MeteoPort();
    MeteoPort(const MeteoPort&) = delete;
    MeteoPort& operator=(const MeteoPort&) = delete;

    void write(const std::string& bytes);
    // Up to `n` bytes, whatever came within `timeout`; fewer (or none) when it ran out or the
    // port was woken. std::system_error when the port has gone.
    std::string read(std::size_t n, std::chrono::milliseconds timeout);
    // Makes a waiting read return at once, now and later; any thread.
    void wake();
    bool woken() const;
    // Releases the port (the owner's thread).
    void close();

private:
    int fd_ = -1;
    int wakeFd_ = -1;
};

}  // namespace tavrix
