// Bytes a browser or anyone on the network sends to the web interface (HTTP: pages, static
// files, the log bundle, the relay of POST / to the request port), served by its own server on
// loopback in this process. The server answers with an HTTP status line or closes, within its
// time-outs, and never sends a byte of a file outside its static folder: files holding a random
// mark lie beside the assets, in the data folder and behind a link inside the static folder.
#include <string>

#include "EchoAction.h"
#include "FuzzInput.h"
#include "LoopbackExchange.h"
#include "UserInterface/requests/TokenManager.h"
#include "WebSite.h"

namespace {

using namespace tavrix;

int servedPort() {
    static TokenManager tokens([] { return 1.7e9; });
    return fuzz::webServerPort([] { return fuzz::echoRequestPort(); }, tokens);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string answer = fuzz::exchange(servedPort(), bytes);
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."));
    // The relay echoes what a request carries: only a mark the input did not bring counts.
    if (bytes.find(fuzz::webSite().mark) == std::string_view::npos) FUZZ_CHECK(answer.find(fuzz::webSite().mark) == std::string::npos);
    return 0;
}
