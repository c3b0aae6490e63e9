/*
 * Plays prepared answers back in order and records the commands written to it. The two ways of
 * reading share one index: read cuts pieces from the front of the current entry, and read_single
 * takes what is left of it and moves on.
 */
#include "support/links/ScriptedConnection.h"

#include <stdexcept>

namespace tavrix {

namespace {
constexpr std::size_t kPiece = 64;
}

FakeConnection::FakeConnection(std::vector<std::string> values)
    : ConnectionInterface(), returnValues(std::move(values)) {}

void FakeConnection::write(const LinkData& command, int /*timeout*/, bool /*add_to_Log*/) {
    written_commands.push_back(command);
}

std::string FakeConnection::read(int /*timeout*/) {
    if (current_response_index >= returnValues.size()) return {};
    std::string& entry = returnValues[current_response_index];
    std::string piece = entry.substr(0, kPiece);
    entry.erase(0, piece.size());
    // An entry of 130 bytes goes out as 64, 64 and 2, and the third call moves the index on. An
    // empty entry costs one call, which returns an empty piece.
    if (entry.empty()) ++current_response_index;
    return piece;
}

std::string FakeConnection::read_single(const std::string& command, bool /*add_to_Log*/,
                                        int /*timeout*/) {
    // Recorded first, so the command is kept even when no answer is left and the call throws.
    write(LinkData(command), 4000);
    if (current_response_index >= returnValues.size())
        throw std::out_of_range("list index out of range");
    return returnValues[current_response_index++];
}

}  // namespace tavrix
