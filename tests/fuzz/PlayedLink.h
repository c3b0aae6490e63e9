#pragma once
// A meter link whose answers are played from a fuzz input: each read gives the next piece, and
// nothing once the pieces are used up. It checks the link's rules as a real link's lock would
// enforce them: no second take by one thread, no write or read outside a transaction, the
// receive queue emptied only outside one.
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "links/ConnectionInterface.h"
#include "links/Disconnected.h"

namespace tavrix::fuzz {

class PlayedLink : public ConnectionInterface {
public:
    // A stream link (TCP) reports a peer that has nothing more to say as gone.
    explicit PlayedLink(FuzzInput& input, bool stream = false, int bufferSize = 64)
        : ConnectionInterface(4000, bufferSize), input_(input) {
        if (stream) setConType(connectionEnum::TCP);
    }

    void write(const LinkData& command, int, bool = true) override {
        FUZZ_CHECK(held_);
        written.push_back(command.data);
    }
    std::string read(int) override {
        FUZZ_CHECK(held_);
        if (goneAtEnd && input_.empty()) throw Disconnected();
        return std::string(input_.piece());
    }
    void begin_transaction() override {
        FUZZ_CHECK(!held_);
        held_ = true;
    }
    void end_transaction() override {
        FUZZ_CHECK(held_);
        held_ = false;
    }
    void clear_queue() override { FUZZ_CHECK(!held_); }

    bool held() const { return held_; }

    std::vector<std::string> written;
    // The meter is gone once its answers are used up (a session would otherwise ask on forever).
    bool goneAtEnd = false;

private:
    FuzzInput& input_;
    bool held_ = false;
};

}  // namespace tavrix::fuzz
