#pragma once
// A link that stands in for a meter: it answers from prepared answers and records every
// command written to it. It takes no lock.
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "links/ConnectionInterface.h"

namespace tavrix {

class FakeConnection : public ConnectionInterface {
public:
    // The prepared answers, served in order.
    explicit FakeConnection(std::vector<std::string> returnValues);
    // One prepared answer.
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    explicit FakeConnection(const S& oneValue)
        : FakeConnection(std::vector<std::string>{std::string(std::string_view(oneValue))}) {}

    void write(const LinkData& command, int timeout = 4000, bool add_to_Log = true) override;
    // The next piece of at most 64 bytes of the current answer; empty past the last answer.
    std::string read(int timeout = 1000) override;
    void begin_transaction() override {}
    void end_transaction() override {}
    // Records the command and returns what is left of the current answer, whole.
    // std::out_of_range when every answer has been served.
    std::string read_single(const std::string& command, bool add_to_Log = true,
                            int timeout = 10000) override;
    void clear_queue() override {}

    // Serving pieces of an answer leaves only its unserved rest here.
    std::vector<std::string> returnValues;
    std::size_t current_response_index = 0;
    std::vector<LinkData> written_commands;
};

using ScriptedConnection = FakeConnection;

}  // namespace tavrix
