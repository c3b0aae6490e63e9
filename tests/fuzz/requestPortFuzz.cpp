// Bytes a client sends to the request port (HTTP, one JSON request per POST), served by the
// port's own server on loopback in this process, with the echo action as its request table.
// The client half-closes after its bytes; the port answers with an HTTP status line or closes
// without a word, and it does so within its time-out.
#include <string>

#include "EchoAction.h"
#include "FuzzInput.h"
#include "LoopbackExchange.h"

using namespace tavrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    const std::string answer = fuzz::exchange(fuzz::echoRequestPort(), std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."));
    return 0;
}
