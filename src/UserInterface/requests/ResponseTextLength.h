#pragma once
// The length of a request's answer as its log line would show it.
#include <cstddef>

namespace tavrix {

class Request;

// request.responseText().size() (secrets masked, the echoed file shortened), without building
// that text or copying the answer.
std::size_t responseTextLength(const Request& request);

}  // namespace tavrix
