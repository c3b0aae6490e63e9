// The USB framing of a meter's link: the USB link over the libusb endpoint pair of a device
// whose bulk transfers are played from the input, with the base protocol helper on top. The
// input's first piece holds the helper operations, one byte each; the further pieces are what
// the meter sends after each command it receives, up to and with the next piece that ends in
// ";", handed out in the sizes the endpoint reads (so answers come cut, run together or without
// an end). A piece "\x1f" followed by a letter is a failed transfer instead: "t" a time-out, "d"
// the device gone, "i" an I/O error. While nothing is pending a read times out at once; when the
// pieces run out the device is gone. Every operation gives a value or none, or the link is gone,
// and the link's lock is free afterwards.
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "MeterOperations.h"
#include "links/Disconnected.h"
#include "links/UsbBackend.h"
#include "links/UsbConnection.h"
#include "links/platform/UnixEncpoint.h"

namespace {

using namespace tavrix;

constexpr char failureMark = '\x1f';

class PlayedUsbDevice : public UsbBackendDevice {
public:
    explicit PlayedUsbDevice(fuzz::FuzzInput& answers) : UsbBackendDevice(1, 1), answers_(answers) {}

    void setConfiguration() override {}
    void readActiveConfiguration() override {}
    std::vector<std::uint8_t> interface0Endpoints() override { return {0x81, 0x02}; }
    bool kernelDriverActive(int) override { return false; }
    void detachKernelDriver(int) override {}

    void bulkWrite(std::uint8_t, std::string_view data, int) override {
        if (gone_) throw UsbError(UsbError::kNoDevice);
        command_.append(data);
        std::size_t end;
        while ((end = command_.find(';')) != std::string::npos) {
            command_.erase(0, end + 1);
            for (bool answered = false; !answered;) {
                if (answers_.empty()) return;
                const std::string_view piece = answers_.piece();
                if (!piece.empty() && piece.front() == failureMark) {
                    failures_.push_back(piece.size() > 1 ? piece[1] : 't');
                    continue;
                }
                pending_.append(piece);
                answered = !piece.empty() && piece.back() == ';';
            }
        }
    }

    std::string bulkRead(std::uint8_t, int size, int) override {
        if (gone_) throw UsbError(UsbError::kNoDevice);
        if (!failures_.empty()) {
            const char kind = failures_.front();
            failures_.erase(failures_.begin());
            if (kind == 'd') gone_ = true;
            throw UsbError(kind == 'd' ? UsbError::kNoDevice : kind == 'i' ? -1 : UsbError::kTimeout);
        }
        if (pending_.empty()) {
            if (answers_.empty()) {
                gone_ = true;
                throw UsbError(UsbError::kNoDevice);
            }
            throw UsbError(UsbError::kTimeout);
        }
        const std::string out = pending_.substr(0, static_cast<std::size_t>(size));
        pending_.erase(0, out.size());
        return out;
    }

private:
    fuzz::FuzzInput& answers_;
    std::string command_;
    std::string pending_;
    std::string failures_;
    bool gone_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    fuzz::FuzzInput input(data, size);
    const std::string_view operations = input.piece();
    fuzz::FuzzInput steps(reinterpret_cast<const std::uint8_t*>(operations.data()), operations.size());

    auto device = std::make_shared<PlayedUsbDevice>(input);
    std::shared_ptr<UsbConnection> link;
    try {
        auto out = std::make_shared<UnixEncpoint>(device, 0x02, 0x81, 1);
        auto in = std::make_shared<UnixEncpoint>(device, 0x02, 0x81, 1);
        link = std::make_shared<UsbConnection>(device, out, in);
        connectionHelper helper(link, nullptr, fuzz::playedTiming());
        for (int step = 0; step < 32 && !steps.empty(); ++step) fuzz::meterOperation(helper, steps);
    } catch (const Disconnected&) {
    }
    if (link) {
        // Whatever happened, the link's lock was given back: another user can take it now.
        link->begin_transaction();
        link->end_transaction();
    }
    return 0;
}
