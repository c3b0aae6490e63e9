#pragma once
// How a front end differs on the connection core: the texts of its refusals and log lines,
// its deadlines and its caps. Each default is the service's own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tavrix {

struct HttpRules {
    std::string frontEnd{};            // begins the closing counts' lines ("Request port")
    std::string acceptFailure{};       // begins the log line of a failed accept
    std::string busyAnswer{};          // the whole answer to a connection beyond the caps
    std::string hostRefusedLine{};     // logged when a Host names another machine
    std::string bodiesRefusedLine{};   // logged when the body budget is spent
    std::string slowRequests{"slow requests"};  // how the closing counts name requests cut off by their deadline
    // The setting "localHostName" as it is now ("" without one), for the Host check; none:
    // the service's own settings.
    std::function<std::string()> configuredHostName{};
    std::chrono::milliseconds ioTimeout{30000};      // each write
    std::chrono::milliseconds headerTimeout{10000};  // a request's head (and the TLS handshake), from its first byte
    std::chrono::milliseconds bodyTimeout{30000};    // a request's whole body
    std::chrono::milliseconds firstIdle{10000};      // for a new connection's first byte
    std::chrono::milliseconds keepAliveIdle{30000};  // for the next request on a kept connection
    std::chrono::milliseconds closeWait{2000};       // for the client to end after the answer
    std::chrono::milliseconds taskIdleEnd{2000};     // a blocking task's thread ends after idling this long
    // What a connection holds of a request at once: its head (431 past it), in which its request
    // line (414 past it); of a chunked body, a chunk-size line with its extensions (400) or the
    // trailers (431) within the head's limit; the body itself within the handler's limit.
    std::size_t headerLimit = 64 * 1024;            // a request's head
    std::size_t requestLineLimit = 8 * 1024;        // its request line
    std::size_t maxBodyBytes = 16 * 1024 * 1024;    // a request's body
    std::chrono::milliseconds filePoll{2000};       // longest wait for a streamed answer's next piece
    std::size_t maxConnections = 128;
    std::size_t maxConnectionsPerAddress = 16;
    std::size_t bodyBudgetBytes = 64 * 1024 * 1024;
};

}  // namespace tavrix
