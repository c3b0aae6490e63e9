// Bytes a client sends to the request port (HTTP, one JSON request per POST), served by the
// port's own server on loopback in this process, with the echo action as its request table.
// The client half-closes after its bytes; the port answers with an HTTP status line or closes
// without a word, and it does so within its time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "EchoAction.h"
#include "FuzzInput.h"
#include "UserInterface/ClientCommunication.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;

int servedPort() {
    static const int port = [] {
        ClientCommunication::Limits limits;
        limits.ioTimeout = 2s;
        limits.closeWait = 200ms;
        static ClientCommunication server(0, fuzz::echoInterpreter(), limits);
        server.start();
        for (int i = 0; i < 500 && !server.isListening(); ++i) std::this_thread::sleep_for(10ms);
        FUZZ_CHECK(server.isListening());
        return server.port();
    }();
    return port;
}

// Everything the port sends until it closes; the wait for it is bounded.
std::string exchange(int port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the port has stopped reading
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        FUZZ_CHECK(left.count() > 0);  // the port neither answered nor closed in time
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    const std::string answer = exchange(servedPort(), std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."));
    return 0;
}
