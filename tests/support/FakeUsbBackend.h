/*
 * Stands in for the USB library and for an endpoint pair, so that code above them runs without
 * hardware. A test queues results with serve(), failRead() or fail(), and each read takes the next
 * one from the front; what the code under test wrote or asked for is kept in public vectors to
 * check afterwards. FakeUsbBackend hands out its devices by vendor, and the device and the backend
 * each have a mutex so that a test thread and a link thread can share them. FakeEndPoint has no
 * lock, so its calls must not overlap.
 */
#pragma once
// A USB stack with scripted devices, and a scripted endpoint pair, for the USB link, the
// endpoints and the scans. Header-only so that test programs link it with the link library.
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "links/EndPoint.h"
#include "links/UsbBackend.h"

namespace tavrix::test {

// One scripted device. Bulk reads are served from a script of results (bytes, or a libusb
// error code); an empty script times out.
class FakeUsbDevice : public UsbBackendDevice {
public:
    struct Transfer {
        std::uint8_t endpoint;
        std::string data;  // what was written; empty for reads
        int size;          // asked size of a read
        int timeoutMs;
    };

    FakeUsbDevice(int bus, int address, std::uint16_t vendor = 0x0F3A)
        : UsbBackendDevice(address, bus), vendor(vendor) {}

    FakeUsbDevice& serve(std::string bytes) {
        std::lock_guard lock(mutex);
        script.push_back({std::move(bytes), 0});
        return *this;
    }
    FakeUsbDevice& failRead(int code) {
        std::lock_guard lock(mutex);
        script.push_back({{}, code});
        return *this;
    }

    void setConfiguration() override {
        // Counted before the error is thrown, so failed attempts show in the count too. The stored
        // exception stays in place and fails each call until the test clears it.
        ++setConfigurationCalls;
        if (configurationError) std::rethrow_exception(configurationError);
    }
    void readActiveConfiguration() override {
        if (activeConfigurationError) std::rethrow_exception(activeConfigurationError);
    }
    std::vector<std::uint8_t> interface0Endpoints() override {
        // Resetting `endpoints` to nullopt plays a device without the interface; an empty vector
        // plays one whose interface has no endpoints.
        if (!endpoints) throw std::runtime_error("no interface 0 with alternate setting 0");
        return *endpoints;
    }
    bool kernelDriverActive(int) override { return kernelDriver; }
    void detachKernelDriver(int) override {
        // After this kernelDriverActive() answers false, as it would once a real driver had let
        // go.
        kernelDriver = false;
        ++detaches;
    }
    void bulkWrite(std::uint8_t endpoint, std::string_view data, int timeoutMs) override {
        std::lock_guard lock(mutex);
        // The code stays set, so writes keep failing until the test puts it back to 0. A failed
        // write leaves no entry in transfers.
        if (writeErrorCode) throw UsbError(writeErrorCode);
        transfers.push_back({endpoint, std::string(data), 0, timeoutMs});
    }
    std::string bulkRead(std::uint8_t endpoint, int size, int timeoutMs) override {
        std::lock_guard lock(mutex);
        // Recorded before the script is looked at, so reads that time out or fail are listed too.
        transfers.push_back({endpoint, {}, size, timeoutMs});
        if (script.empty()) throw UsbError(UsbError::kTimeout);
        Step s = std::move(script.front());
        // The step is gone even when it is an error: failRead(code) followed by serve(bytes) fails
        // one read and lets the next succeed.
        script.pop_front();
        if (s.code) throw UsbError(s.code);
        return s.bytes;
    }

    const std::uint16_t vendor;
    std::exception_ptr configurationError;
    std::exception_ptr activeConfigurationError;
    // The high bit of an endpoint address marks the direction towards the host, so by default 0x81
    // and 0x83 are for reading and 0x02 for writing.
    std::optional<std::vector<std::uint8_t>> endpoints = std::vector<std::uint8_t>{0x81, 0x02, 0x83};
    bool kernelDriver = false;
    int detaches = 0;
    int setConfigurationCalls = 0;
    int writeErrorCode = 0;
    // Guards script and transfers; a test that looks at transfers while another thread uses the
    // device must hold it. The flags and counters beside it are accessed without it.
    std::mutex mutex;
    std::vector<Transfer> transfers;

private:
    struct Step {
        std::string bytes;
        int code;
    };
    std::deque<Step> script;
};

class FakeUsbBackend : public UsbBackend {
public:
    std::vector<std::shared_ptr<UsbBackendDevice>> devicesOfVendor(std::uint16_t vendorId) override {
        // Called before the lock is taken, so the hook may itself lock the mutex and change
        // `devices`, and this same enumeration sees the change.
        if (onEnumerate) onEnumerate();
        if (enumerateError) std::rethrow_exception(enumerateError);
        std::vector<std::shared_ptr<UsbBackendDevice>> out;
        std::lock_guard lock(mutex);
        for (const auto& d : devices)
            if (d->vendor == vendorId) out.push_back(d);
        return out;
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<FakeUsbDevice>> devices;
    std::exception_ptr enumerateError;
    std::function<void()> onEnumerate;
};

// An endpoint pair that records writes and serves reads from a script (bytes or an error);
// an empty script gives empty reads.
class FakeEndPoint : public EndPoint {
public:
    explicit FakeEndPoint(std::optional<int> bufferSize = std::nullopt) : bufferSize_(bufferSize) {}

    FakeEndPoint& serve(std::string bytes) {
        script.push_back({std::move(bytes), nullptr});
        return *this;
    }
    FakeEndPoint& fail(std::exception_ptr e) {
        script.push_back({{}, std::move(e)});
        return *this;
    }

    void write(std::string_view data, std::optional<int> timeout) override {
        writes.emplace_back(data);
        writeTimeouts.push_back(timeout);
    }
    // The asked size is recorded but does not limit the result: a step of 10 bytes comes back
    // whole from a read of 4, and nothing is kept for the next read.
    std::string read(int size, std::optional<int> timeout) override {
        reads.push_back({size, timeout});
        if (script.empty()) return {};
        Step s = std::move(script.front());
        script.pop_front();
        if (s.error) std::rethrow_exception(s.error);
        return s.bytes;
    }
    std::optional<int> get_buffer_size() const override { return bufferSize_; }

    struct Read {
        int size;
        std::optional<int> timeout;
    };
    std::vector<std::string> writes;
    std::vector<std::optional<int>> writeTimeouts;
    std::vector<Read> reads;

private:
    struct Step {
        std::string bytes;
        std::exception_ptr error;
    };
    std::deque<Step> script;
    std::optional<int> bufferSize_;
};

}  // namespace tavrix::test
