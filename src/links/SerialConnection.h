#pragma once
// The link to a meter on a serial port (115200 8N1, RTS/CTS). An answer is complete when the
// bytes gathered end with ";". It never raises Disconnected: a vanished port fails with the
// port's own I/O error and the serial-port monitor reports the removal.
#include <string>

#include "links/ConnectionInterface.h"
#include "links/LinkLock.h"

namespace tavrix {

class SerialConnection : public ConnectionInterface {
public:
    // Opens the port and empties its buffers; std::runtime_error when it cannot be opened.
    explicit SerialConnection(const std::string& name = "COM3");
    ~SerialConnection() override;

    void begin_transaction() override;
    void end_transaction() override;
    // One write of all bytes within the port's 5 s write time-out.
    void write(const LinkData& command, int timeout = 4000, bool add_to_Log = true) override;
    // After a 30 ms pause, every byte waiting at the first moment any are there (no upper
    // limit); TimeoutError "read serial timeout" when none come within `timeout`.
    std::string read(int timeout = 1000) override;
    std::string read_single(const std::string& command, bool add_to_Log = true,
                            int timeout = 5000) override;
    // Discards the port's input, then its output. Takes no lock.
    void clear_queue() override;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    int fd_ = -1;
    LinkLock usb_mutex_;
};

}  // namespace tavrix
