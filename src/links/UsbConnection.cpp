/*
 * Splits commands into endpoint-sized writes and reads answers in 64-byte pieces. Callers bracket
 * both with begin_transaction() and end_transaction(), as each requires the lock. Construction
 * takes that lock itself to drain old input, and blocks until a read comes back empty or throws.
 */
#include "links/UsbConnection.h"

#include <string_view>

namespace tavrix {

namespace {
constexpr int kDefaultPacket = 64;

int chunkSizeOf(const EndPoint& ep) { return ep.get_buffer_size().value_or(kDefaultPacket); }
}  // namespace

UsbConnection::UsbConnection(std::shared_ptr<UsbDevice> dev, std::shared_ptr<EndPoint> ep,
                             std::shared_ptr<EndPoint> ep_in)
    : ConnectionInterface(4000, chunkSizeOf(*ep)),
      dev_(std::move(dev)),
      ep_(std::move(ep)),
      ep_in_(std::move(ep_in)) {
    setConType(connectionEnum::USB);
    clear_queue();
}

int UsbConnection::get_ep_buffer_size() const { return chunkSizeOf(*ep_); }

void UsbConnection::begin_transaction() { usb_mutex_.acquire(); }

void UsbConnection::end_transaction() { usb_mutex_.releaseAfterPause(); }

void UsbConnection::write(const LinkData& command, int /*timeout*/, bool /*add_to_Log*/) {
    usb_mutex_.require("write without begin_transaction");
    std::string_view rest = command.data;
    while (!rest.empty()) {
        std::size_t n = static_cast<std::size_t>(get_ep_buffer_size());
        ep_->write(rest.substr(0, n));
        // substr() stops at the end by itself but remove_prefix() does not, hence the min: with a
        // chunk of 64, 150 bytes go out as 64, 64 and 22.
        rest.remove_prefix(std::min(n, rest.size()));
    }
}

std::string UsbConnection::read(int timeout) {
    usb_mutex_.require("read without begin_transaction");
    return ep_in_->read(kDefaultPacket, timeout);
}

void UsbConnection::clear_queue() {
    begin_transaction();
    // Nothing may escape here, or end_transaction() would be skipped and the lock stay held.
    try {
        while (!read(1000).empty()) {
        }
    } catch (...) {
        // A silent or vanished device ends the draining; the link is still built.
    }
    end_transaction();
}

}  // namespace tavrix
