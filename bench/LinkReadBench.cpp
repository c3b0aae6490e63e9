// One dial-in link receiving a 16 MiB bulk answer: the meter's end sends it in 64-byte pieces
// (each read finds a little) and in 64 KiB pieces into a 1 MiB receive buffer (reads find a long
// backlog waiting, as behind a busy reader). Reported is the reading thread's CPU time per
// answer; the sender runs on a thread of its own. The large buffer needs CAP_NET_ADMIN (root in
// its own namespace); without it the socket keeps the system's size.
// Run by hand on a Release build, inside its own network namespace:
//   unshare -n -- bash -c "ip link set lo up && ./bench/LinkReadBench"
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "links/TCPConnection.h"
#include "links/TcpSocket.h"

using namespace tavrix;

namespace {

constexpr std::size_t kAnswer = 16u << 20;

// A connected pair of loopback TCP sockets: {the link's end, the meter's end}; the link's end
// receives into a buffer of `receiveBuffer` bytes (0: the system's size).
std::pair<int, int> loopbackPair(int receiveBuffer) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before the connection is made: the window it offers is agreed then.
    if (receiveBuffer > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no loopback listener");
    int meter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(meter, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("no loopback connection");
    int link = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {link, meter};
}

void sendAll(int fd, std::size_t piece, std::size_t total) {
    const std::string bytes(piece, 'x');
    std::size_t sent = 0;
    while (sent < total) {
        const std::size_t n = std::min(piece, total - sent);
        ssize_t k = ::send(fd, bytes.data(), n, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<std::size_t>(k);
    }
}

int waitingBytes(int fd) {
    int waiting = 0;
    ::ioctl(fd, FIONREAD, &waiting);
    return waiting;
}

void BM_BulkAnswer(benchmark::State& state) {
    const auto piece = static_cast<std::size_t>(state.range(0));
    // The answer's head and its first bytes come on their own, as a meter sends them.
    constexpr std::size_t kFirst = 100;
    for (auto _ : state) {
        state.PauseTiming();
        auto [linkFd, meterFd] = loopbackPair(piece > 64 ? 1 << 20 : 0);
        auto link = TCPConnection::undrained(std::make_shared<TcpSocket>(linkFd), std::chrono::milliseconds(0));
        sendAll(meterFd, kFirst, kFirst);
        while (waitingBytes(linkFd) < static_cast<int>(kFirst)) std::this_thread::yield();
        std::size_t received = link->read(5000).size();
        std::thread meter([fd = meterFd, piece] { sendAll(fd, piece, kAnswer - kFirst); });
        // Behind a busy reader the receive buffer fills before the link reads on.
        for (int i = 0; piece > 64 && waitingBytes(linkFd) < (512 << 10) && i < 1000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        while (received < kAnswer) {
            const std::string chunk = link->read(5000);
            if (chunk.empty()) break;
            received += chunk.size();
        }
        state.PauseTiming();
        meter.join();
        ::close(meterFd);
        if (received != kAnswer) state.SkipWithError("answer cut short");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnswer));
}

}  // namespace

BENCHMARK(BM_BulkAnswer)->Arg(64)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
