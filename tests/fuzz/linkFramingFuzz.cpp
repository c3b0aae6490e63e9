// The real framing of a meter's link: a dial-in link on a connected socket pair or a serial
// link on a pseudo-terminal (the input's first byte chooses), with the base protocol helper on
// top. The input's first piece holds the helper operations, one byte each; the further pieces
// are what the meter sends after each command it receives, as they are, up to and with the
// next piece that ends in ";" (so answers come cut, run together, or without an end). When the
// pieces run out, or a piece is empty, the meter goes quiet for good (the socket is closed, the
// terminal hung up). Every operation gives a value or none, or the link is gone.
// The played meter answers at once, so the link's waits are bounded: a read that would wait
// out its time-out for bytes that never come times out after a few milliseconds, and the
// pauses a real meter needs are left out.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "FuzzInput.h"
#include "MeterOperations.h"
#include "links/Disconnected.h"
#include "links/SerialConnection.h"
#include "links/TCPConnection.h"
#include "links/TcpSocket.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;

// Long beside the played meter's answer (microseconds away), short beside the seconds a
// helper's read may wait.
constexpr ConnectionInterface::WaitBound playedMeterWaits{10ms, 0ms};

// The meter's side of the link: the next answer after each command (a command ends with ";").
void playMeter(int fd, tavrix::fuzz::FuzzInput& answers, const std::atomic<bool>& stop) {
    std::string pending;
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find(';')) != std::string::npos) {
            pending.erase(0, end + 1);
            // Pieces follow one another until one ends an answer: the link is not left to
            // wait out its time-out for the rest of an answer the meter has cut.
            for (bool answered = false; !answered;) {
                const std::string_view piece = answers.piece();
                if (piece.empty()) return;
                std::size_t sent = 0;
                while (sent < piece.size()) {
                    const ssize_t w = ::write(fd, piece.data() + sent, piece.size() - sent);
                    if (w <= 0) return;
                    sent += static_cast<std::size_t>(w);
                }
                answered = piece.back() == ';';
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    // As in the service: a send to a socket whose other end has gone fails instead of ending
    // the process (the meter's side may still answer when the link has been closed).
    static const bool pipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeIgnored;
    fuzz::FuzzInput input(data, size);
    const bool serial = input.byte() & 1;
    const std::string_view operations = input.piece();
    fuzz::FuzzInput steps(reinterpret_cast<const std::uint8_t*>(operations.data()), operations.size());

    int meterSide = -1;
    std::shared_ptr<ConnectionInterface> link;
    try {
        if (serial) {
            meterSide = ::posix_openpt(O_RDWR | O_NOCTTY);
            FUZZ_CHECK(meterSide >= 0 && ::grantpt(meterSide) == 0 && ::unlockpt(meterSide) == 0);
            link = std::make_shared<SerialConnection>(::ptsname(meterSide));
        } else {
            int pair[2];
            FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
            meterSide = pair[1];
            link = TCPConnection::undrained(std::make_shared<TcpSocket>(pair[0]), 0ms);
        }
    } catch (const std::exception&) {
        if (meterSide >= 0) ::close(meterSide);
        return 0;  // no terminal to be had
    }
    link->boundWaits(playedMeterWaits);
    std::atomic<bool> stop{false};
    std::thread meter([&] {
        playMeter(meterSide, input, stop);
        ::shutdown(meterSide, SHUT_RDWR);  // the socket's end; a terminal hangs up below
        if (serial) ::close(std::exchange(meterSide, -1));
    });
    try {
        connectionHelper helper(link, nullptr, fuzz::playedTiming());
        for (int step = 0; step < 32 && !steps.empty(); ++step) fuzz::meterOperation(helper, steps);
    } catch (const Disconnected&) {
    }
    link->close();
    stop = true;
    link.reset();  // a terminal's last close hangs it up: the meter's side ends without waiting
    meter.join();
    if (meterSide >= 0) ::close(meterSide);
    return 0;
}
