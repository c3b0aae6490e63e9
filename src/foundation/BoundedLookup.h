#pragma once
// Name look-ups with a deadline. getaddrinfo has none of its own: where no name server
// answers it waits out the system's resolver (10 s and more), holding whoever asked. Here the
// look-up runs on a thread of its own, which ends by itself when the system's resolver gives
// up; the caller waits only until its deadline.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrix {

struct LookedUpAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The addresses of `host` for `service` (a port number) and `socktype`, in the resolver's
// order. None when the name is unknown, the deadline passed first, or too many earlier
// look-ups still wait on the resolver (at most 16 at a time).
std::optional<std::vector<LookedUpAddress>> lookUpWithin(const std::string& host, const std::string& service,
                                                         int socktype, std::chrono::milliseconds wait);

}  // namespace tavrix
