#pragma once
// What the request port answers on the connection core: a JSON request per POST, answered
// with the response's JSON text or a streamed file, and OPTIONS pre-flights. An HTTP/1.1
// client that says "Connection: keep-alive" keeps its connection; every other client gets the
// HTTP/1.0 answer that ends with the connection. Only the front ends' own sources include it.
#include <chrono>
#include <cstddef>
#include <memory>

#include "UserInterface/core/HttpConnectionCore.h"

namespace tavrix {

class InterpretInterface;

// `maxBodyBytes`: the largest Content-Length taken; `filePoll`: the longest wait for a file
// answer's next chunk.
std::shared_ptr<HttpHandler> makeRequestPortHandler(InterpretInterface& interpreter, std::size_t maxBodyBytes,
                                                    std::chrono::milliseconds filePoll);

}  // namespace tavrix
