#pragma once
// Reading a descriptor with a time-out, shared by the raw test peers.
#include <string>
#include <string_view>

namespace tavrix::test {

// What arrives within timeoutMs (at most `max` bytes); empty on time-out or end of stream.
std::string receiveFrom(int fd, int timeoutMs, std::size_t max = 65536);
// Gathers bytes until `text` has arrived, the stream has ended or timeoutMs have passed.
std::string receiveUntil(int fd, std::string_view text, int timeoutMs);

}  // namespace tavrix::test
