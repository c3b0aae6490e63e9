#pragma once
// The link to one meter or docking station on USB, over an OUT and an IN endpoint. Uses the
// generic answer framing; drains the device when it is built.
#include <memory>

#include "links/ConnectionInterface.h"
#include "links/EndPoint.h"
#include "links/LinkLock.h"

namespace tavrix {

class UsbConnection : public ConnectionInterface {
public:
    UsbConnection(std::shared_ptr<UsbDevice> dev, std::shared_ptr<EndPoint> ep,
                  std::shared_ptr<EndPoint> ep_in);

    // The write endpoint's own chunk size, else 64.
    int get_ep_buffer_size() const;

    void begin_transaction() override;
    void end_transaction() override;
    // Sends the command in pieces of the chunk size, one endpoint write per piece.
    void write(const LinkData& command, int timeout = 4000, bool add_to_Log = true) override;
    // One endpoint read of 64 bytes.
    std::string read(int timeout = 1000) override;
    // Reads until a read brings nothing or fails; never fails itself.
    void clear_queue() override;

    std::shared_ptr<UsbDevice> dev() const override { return dev_; }
    const std::shared_ptr<EndPoint>& ep() const { return ep_; }
    const std::shared_ptr<EndPoint>& ep_in() const { return ep_in_; }

private:
    std::shared_ptr<UsbDevice> dev_;
    std::shared_ptr<EndPoint> ep_;
    std::shared_ptr<EndPoint> ep_in_;
    LinkLock usb_mutex_;
};

}  // namespace tavrix
