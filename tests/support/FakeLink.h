#pragma once
// A link that serves scripted chunks to read() and records every call: the time-out of each
// read, each write, transaction use and clear_queue calls. Header-only so that test programs
// link it with the link library themselves.
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "links/ConnectionInterface.h"

namespace tavrix::test {

class FakeLink : public ConnectionInterface {
public:
    struct Write {
        std::string data;
        bool isBytes;
        int timeout;
        bool add_to_Log;
    };

    explicit FakeLink(int bufferSize = 64, connectionEnum kind = connectionEnum::UNDEFINED,
                      std::shared_ptr<UsbDevice> device = nullptr)
        : ConnectionInterface(1000, bufferSize), device_(std::move(device)) {
        setConType(kind);
    }

    // The next read returns `chunk` (empty: nothing came).
    FakeLink& serve(std::string chunk) {
        steps_.push_back({std::move(chunk), nullptr});
        return *this;
    }
    // The next read fails with `error`.
    FakeLink& fail(std::exception_ptr error) {
        steps_.push_back({{}, std::move(error)});
        return *this;
    }

    void write(const LinkData& command, int timeout, bool add_to_Log = true) override {
        if (writeError) std::rethrow_exception(writeError);
        writes.push_back({command.data, command.isBytes, timeout, add_to_Log});
    }
    std::string read(int timeout) override {
        readTimeouts.push_back(timeout);
        if (!held) ++readsOutsideTransaction;
        if (steps_.empty()) return {};
        Step s = std::move(steps_.front());
        steps_.pop_front();
        if (s.error) std::rethrow_exception(s.error);
        return s.chunk;
    }
    void begin_transaction() override {
        if (beginError) std::rethrow_exception(beginError);
        ++begins;
        held = true;
    }
    void end_transaction() override {
        ++ends;
        held = false;
    }
    void clear_queue() override {
        ++clears;
        if (clearError && clears >= clearErrorFrom) std::rethrow_exception(clearError);
    }
    std::shared_ptr<UsbDevice> dev() const override { return device_; }

    std::vector<int> readTimeouts;
    std::vector<Write> writes;
    int begins = 0;
    int ends = 0;
    int clears = 0;
    int readsOutsideTransaction = 0;
    bool held = false;
    std::exception_ptr writeError;
    std::exception_ptr beginError;
    std::exception_ptr clearError;  // thrown by the clear_queue calls from number clearErrorFrom on
    int clearErrorFrom = 1;

private:
    struct Step {
        std::string chunk;
        std::exception_ptr error;
    };
    std::deque<Step> steps_;
    std::shared_ptr<UsbDevice> device_;
};

}  // namespace tavrix::test
