/*
 * Puts a simulated meter model behind a TCP connection or a pseudo-terminal and can disturb the
 * traffic on request. One thread runs Io::run: it handles close requests, redials, and polls the
 * descriptor; input is cut into commands, each is answered by the model or by a fault, and the
 * reply is queued as timed pieces that are written when due. The public methods run on other
 * threads, share state with it under mutex_, and interrupt its poll through a pipe; the waiting
 * methods sleep on changed_. Descriptors and buffers belong to the serving thread while it runs,
 * and stop joins it.
 */
#include "support/SimulatedMeter.h"

#include <fcntl.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tavrix::test {

namespace {

using Steady = std::chrono::steady_clock;

// Input without a ";" is kept up to this length; beyond it the "#" at its start is given up.
constexpr std::size_t maxCommandLength = 4096;
// 16 MiB, that is 16777216 bytes. A larger count is not accepted as a payload length, so the
// command is then cut as one without payload.
constexpr std::size_t maxPayload = 16u << 20;

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The byte count of an upload, when it is one the meter would take.
std::optional<std::size_t> parseCount(const std::string& field) {
    const auto v = SimulatedMeterModel::parseNumber(field);
    if (!v || *v > maxPayload) return std::nullopt;
    return static_cast<std::size_t>(*v);
}

// Cuts complete commands off the front of `buffer`. A command runs from "#" to ";"; the setup
// upload "#9,<mode>,<count>," and the file write "#D,w,<name>,<count>,2;" are followed by
// <count> raw bytes. Bytes before a "#" are line noise and dropped.
std::vector<SimulatedCommand> takeCommands(std::string& buffer) {
    // Whatever is still incomplete stays in the buffer and is looked at afresh after the next
    // read, so breaking out of the loop means waiting for more bytes.
    std::vector<SimulatedCommand> out;
    while (true) {
        const std::size_t start = buffer.find('#');
        if (start == std::string::npos) {
            buffer.clear();
            break;
        }
        buffer.erase(0, start);
        const std::size_t semi = buffer.find(';');
        // The head of this upload ends at its third comma, not at a ";". For "#9,1,5,hello" the
        // commas c2 and c3 are at 4 and 6, the count is 5, and 12 bytes are needed in all. This
        // must come before the search for another "#", because the payload may contain one.
        if (startsWith(buffer, "#9,")) {
            const std::size_t c2 = buffer.find(',', 3);
            const std::size_t c3 = c2 == std::string::npos ? std::string::npos : buffer.find(',', c2 + 1);
            // A ";" before the third comma means an ordinary short command, which is handled
            // further down.
            if (c3 != std::string::npos && (semi == std::string::npos || semi > c3)) {
                if (const auto count = parseCount(buffer.substr(c2 + 1, c3 - c2 - 1))) {
                    if (buffer.size() < c3 + 1 + *count) break;
                    out.push_back({buffer.substr(0, c3 + 1), buffer.substr(c3 + 1, *count)});
                    buffer.erase(0, c3 + 1 + *count);
                    continue;
                }
            } else if (semi == std::string::npos && buffer.size() < 64) {
                break;  // the head is still coming
            }
        }
        // A "#" before the end starts a new command: what came before it was noise.
        const std::size_t nextHash = buffer.find('#', 1);
        // From "#1,#2;" this drops "#1," and keeps "#2;".
        if (nextHash != std::string::npos && (semi == std::string::npos || nextHash < semi)) {
            buffer.erase(0, nextHash);
            continue;
        }
        if (semi == std::string::npos) {
            if (buffer.size() <= maxCommandLength) break;
            buffer.erase(0, 1);  // no end in sight: look for the next "#"
            continue;
        }
        SimulatedCommand command{buffer.substr(0, semi + 1), {}};
        std::size_t used = semi + 1;
        if (startsWith(command.text, "#D,w,")) {
            // The fields are split without the ";", so the count is fields[3]. For
            // "#D,w,A.TXT,3,2;abc" the text takes 15 bytes and the payload 3, so 18 are removed.
            const auto fields = SimulatedMeterModel::splitFields(command.text.substr(0, semi));
            const auto count = fields.size() == 5 ? parseCount(fields[3]) : std::nullopt;
            if (count) {
                // Nothing has been erased yet, so the command is cut again from its start once the
                // payload is whole.
                if (buffer.size() < used + *count) break;
                command.payload = buffer.substr(used, *count);
                used += *count;
            }
        }
        out.push_back(std::move(command));
        buffer.erase(0, used);
    }
    return out;
}

}  // namespace

// Transport, thread and fault state of one meter. The pipe is non-blocking at both ends: drainWake
// can read until it is empty, and wake cannot block while its caller holds the mutex.
struct SimulatedMeter::Io {
    explicit Io(SimulatedMeter& m) : owner(m) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    ~Io() {
        ::close(wakeRead);
        ::close(wakeWrite);
    }

    // Counts the commands that matched (seen) and those the fault acted on (applied). With skip 1
    // and times 2, a fault on its own acts on the second and third matching command.
    struct FaultState {
        SimulatedFault fault;
        int seen = 0;
        int applied = 0;
    };
    struct Piece {
        Steady::time_point due;
        std::string bytes;
    };
    enum class Request { None, Close, Reset };

    SimulatedMeter& owner;

    // Guarded by owner.mutex_.
    std::vector<SimulatedCommand> received;
    std::vector<FaultState> faults;
    std::optional<std::chrono::milliseconds> redial;
    // Runs on across connections; drop does not reset it.
    std::size_t sent = 0;
    // A value of sent, not a distance: after 100 bytes, closing 20 bytes later is stored as 120.
    std::optional<std::size_t> cutAt;
    bool cutReset = false;
    Request request = Request::None;
    // Stays set once stop() was called, so a stopped meter does not serve again.
    bool stopping = false;
    bool isConnected = false;
    int connections = 0;

    // Owned by the serving thread once it runs.
    int fd = -1;
    int slaveFd = -1;
    bool pty = false;
    std::string host;
    std::string source;  // local address to dial from; empty: the system's choice
    std::uint16_t port = 0;
    std::string input;
    // Sent strictly in order, so a piece that is not yet due also holds back those behind it.
    std::deque<Piece> output;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread thread;

    void wake() const {
        const char c = 1;
        // The result can be ignored: if the pipe is full, a wake-up is already waiting in it.
        [[maybe_unused]] const auto n = ::write(wakeWrite, &c, 1);
    }

    // Tries the resolved addresses in turn until one connects, and throws with the last error if
    // none does. The returned socket is non-blocking, but the connect itself blocks.
    static int connectTo(const std::string& h, std::uint16_t p, const std::string& from = {}) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(h.c_str(), std::to_string(p).c_str(), &hints, &found);
        if (rc != 0) throw std::system_error(EHOSTUNREACH, std::generic_category(), gai_strerror(rc));
        int err = ECONNREFUSED;
        int s = -1;
        for (addrinfo* a = found; a; a = a->ai_next) {
            s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (s < 0) {
                err = errno;
                continue;
            }
            // The source address applies to IPv4 targets; other address families are dialled
            // without it.
            if (!from.empty() && a->ai_family == AF_INET) {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
                    ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                    // inet_pton returns 0 for malformed text without setting errno, so EINVAL
                    // fills in when errno is 0.
                    err = errno ? errno : EINVAL;
                    ::close(s);
                    s = -1;
                    continue;
                }
            }
            if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) break;
            err = errno;
            ::close(s);
            s = -1;
        }
        freeaddrinfo(found);
        if (s < 0) throw std::system_error(err, std::generic_category(), "connect " + h + ":" + std::to_string(p));
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // With a full send buffer, sendDue then gets EAGAIN and returns to the poll instead of
        // blocking the thread.
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        return s;
    }

    void connectedNow() {
        std::lock_guard<std::mutex> lock(owner.mutex_);
        isConnected = true;
        ++connections;
        owner.changed_.notify_all();
    }

    // Closes the connection and forgets everything tied to it, so half a command or an unsent
    // answer does not leak into the next one. It locks mutex_ itself, so the caller must not hold
    // it. Without a connection it does nothing.
    void drop(bool reset) {
        if (fd < 0) return;
        if (reset && !pty) {
            // Lingering switched on with a time of zero makes close send a TCP reset instead of an
            // orderly end.
            const linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        fd = -1;
        if (slaveFd >= 0) ::close(slaveFd);
        slaveFd = -1;
        output.clear();
        input.clear();
        std::lock_guard<std::mutex> lock(owner.mutex_);
        isConnected = false;
        cutAt.reset();
        owner.changed_.notify_all();
    }

    void drainWake() const {
        char buf[64];
        while (::read(wakeRead, buf, sizeof buf) > 0) {
        }
    }

    // Waits `timeout`, or only until the next wake-up when `untilWoken`; false when stopping.
    bool pause(std::chrono::milliseconds timeout, bool untilWoken) {
        const auto end = Steady::now() + timeout;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(owner.mutex_);
                if (stopping) return false;
            }
            // Rounding up avoids a timeout of 0 while a fraction of a millisecond is left, which
            // would make the loop spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Steady::now());
            if (left.count() <= 0) return true;
            pollfd p{wakeRead, POLLIN, 0};
            const int woken = ::poll(&p, 1, static_cast<int>(left.count()));
            drainWake();
            // A redial delay is not cut short by a wake-up; the loop goes round to check stopping
            // and waits for the rest.
            if (woken > 0 && untilWoken) return true;
        }
    }

    void run() {
        while (true) {
            std::optional<std::chrono::milliseconds> redialDelay;
            {
                std::lock_guard<std::mutex> lock(owner.mutex_);
                if (stopping) break;
                redialDelay = redial;
            }
            if (checkRequests()) continue;
            if (fd < 0) {
                if (!pty && redialDelay) {
                    // The delay comes before each attempt, so a dropped connection is not
                    // redialled at once. A failed attempt leaves fd at -1 and leads back here.
                    if (!pause(*redialDelay, false)) break;
                    try {
                        fd = connectTo(host, port, source);
                        connectedNow();
                    } catch (const std::exception&) {
                        // nobody listening yet; try again after the delay
                    }
                } else if (!pause(std::chrono::milliseconds(1000), true)) {
                    break;
                }
                continue;
            }
            serveOnce();
        }
        drop(false);
    }

    // Handles close and reset requests; true when the connection was dropped.
    bool checkRequests() {
        Request r;
        bool cutNow = false;
        {
            std::lock_guard<std::mutex> lock(owner.mutex_);
            // The request is taken out under the lock but carried out after it is released,
            // because drop locks the mutex again.
            r = request;
            request = Request::None;
            // Catches a cut that is already reached without further sending, such as
            // closeAfterBytes(0).
            cutNow = cutAt && sent >= *cutAt;
        }
        // A close request that arrives without a connection is thus discarded and does not hit the
        // next one.
        if (fd < 0) return false;
        if (r != Request::None) {
            drop(r == Request::Reset);
            return true;
        }
        if (cutNow) {
            drop(cutReset);
            return true;
        }
        return false;
    }

    void serveOnce() {
        const auto now = Steady::now();
        // With nothing queued, the poll sleeps until input or a wake-up arrives.
        int timeout = -1;
        bool wantWrite = false;
        if (!output.empty()) {
            if (output.front().due <= now) {
                // POLLOUT is asked for only when a piece is due. A socket is writable most of the
                // time, so asking earlier would make the poll return at once and spin.
                wantWrite = true;
            } else {
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(output.front().due - now).count());
            }
        }
        pollfd p[2] = {{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeRead, POLLIN, 0}};
        if (::poll(p, 2, timeout) < 0 && errno != EINTR) return;
        if (p[1].revents) drainWake();
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // False means the connection was dropped, so fd is no longer usable for sending.
            if (!readInput()) return;
        }
        sendDue();
    }

    bool readInput() {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream or a real error ends the connection; EAGAIN and EINTR just mean there is
        // nothing to read now.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(false);
            return false;
        }
        if (n < 0) return true;
        input.append(buf, static_cast<std::size_t>(n));
        for (SimulatedCommand& c : takeCommands(input)) answer(std::move(c));
        return true;
    }

    // Records the command, lets the matching faults shape the reply, and queues the result. The
    // mutex is held throughout because the model and the faults are shared with the public
    // methods.
    void answer(SimulatedCommand command) {
        const auto now = Steady::now();
        std::vector<Piece> pieces;
        {
            std::lock_guard<std::mutex> lock(owner.mutex_);
            received.push_back(command);
            std::optional<SimulatedReply> decided;
            std::string stale;
            std::chrono::milliseconds staleGap{0}, delay{0}, gap{0};
            std::size_t pieceSize = 0;
            bool hangUp = false;
            // Faults are tried in the order they were added, and several can act on one command,
            // for example a delay together with a split.
            for (FaultState& fs : faults) {
                const SimulatedFault& f = fs.fault;
                if (!startsWith(command.text, f.prefix)) continue;
                if (++fs.seen <= f.skip) continue;
                if (f.times >= 0 && fs.applied >= f.times) continue;
                switch (f.kind) {
                    case SimulatedFault::Kind::Refuse:
                    case SimulatedFault::Kind::Busy:
                    case SimulatedFault::Kind::Silent:
                    case SimulatedFault::Kind::Replace:
                        // The first fault that decides the reply wins. The continue goes on with
                        // the next fault and skips the applied count, so the later fault keeps its
                        // turns for other commands.
                        if (decided) continue;
                        decided = f.kind == SimulatedFault::Kind::Refuse  ? SimulatedReply{SimulatedMeterModel::refusal(command.text)}
                                  : f.kind == SimulatedFault::Kind::Busy  ? SimulatedReply{"#D,!;"}
                                  : f.kind == SimulatedFault::Kind::Silent ? SimulatedReply{{}, true}
                                                                           : SimulatedReply{f.text};
                        break;
                    case SimulatedFault::Kind::Stale:
                        if (!stale.empty()) continue;
                        stale = f.text;
                        staleGap = f.delay;
                        break;
                    case SimulatedFault::Kind::Delay:
                        // Delays of several faults add up.
                        delay += f.delay;
                        break;
                    case SimulatedFault::Kind::Split:
                        // At least 1, because 0 stands for an unsplit reply below.
                        pieceSize = std::max<std::size_t>(1, f.pieceSize);
                        gap = f.delay;
                        break;
                    case SimulatedFault::Kind::HangUp:
                        hangUp = true;
                        break;
                }
                ++fs.applied;
            }
            // The model is not asked when a fault decided the reply, so a refused or ignored
            // command does not change the model's state.
            const SimulatedReply reply = decided ? *decided : owner.model_.answer(command.text, command.payload);
            auto due = now + delay;
            if (!stale.empty()) {
                pieces.push_back({due, stale});
                // The stale text goes out first and the true reply follows after the gap.
                due += staleGap;
            }
            if (!reply.silent && !reply.bytes.empty()) {
                if (pieceSize == 0) {
                    pieces.push_back({due, reply.bytes});
                } else {
                    // A reply of 10 bytes with a piece size of 4 and a gap of 50 ms is queued as 4
                    // bytes at once, 4 after 50 ms and 2 after 100 ms.
                    for (std::size_t at = 0; at < reply.bytes.size(); at += pieceSize, due += gap)
                        pieces.push_back({due, reply.bytes.substr(at, pieceSize)});
                }
            }
            if (hangUp) {
                // The cut falls where this answer ends, behind everything still queued.
                std::size_t queued = 0;
                // Bytes already written were erased from the front piece, so they are not counted
                // twice. With 100 sent, 20 still queued and 8 new, the cut falls at 128.
                for (const Piece& p : output) queued += p.bytes.size();
                for (const Piece& p : pieces) queued += p.bytes.size();
                cutAt = sent + queued;
                cutReset = false;
            }
            owner.changed_.notify_all();
        }
        // No lock is needed here, since output belongs to the serving thread.
        for (Piece& p : pieces) output.push_back(std::move(p));
    }

    void sendDue() {
        while (fd >= 0 && !output.empty() && output.front().due <= Steady::now()) {
            std::string& bytes = output.front().bytes;
            std::size_t allowed = bytes.size();
            {
                std::lock_guard<std::mutex> lock(owner.mutex_);
                // The comparison keeps the unsigned subtraction from wrapping. With 90 sent and
                // the cut at 95, a piece of 20 bytes is shortened to 5.
                if (cutAt) allowed = std::min(allowed, *cutAt > sent ? *cutAt - sent : 0);
            }
            ssize_t n = 0;
            // At a cut already reached nothing is written and n stays 0, and the test below then
            // drops the connection.
            if (allowed > 0) {
                // A pseudo-terminal is not a socket, so send would fail on it.
                n = pty ? ::write(fd, bytes.data(), allowed) : ::send(fd, bytes.data(), allowed, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                    drop(false);
                    return;
                }
            }
            bool cut = false;
            {
                std::lock_guard<std::mutex> lock(owner.mutex_);
                sent += static_cast<std::size_t>(n);
                cut = cutAt && sent >= *cutAt;
            }
            bytes.erase(0, static_cast<std::size_t>(n));
            if (bytes.empty()) output.pop_front();
            if (cut) {
                bool reset = false;
                {
                    std::lock_guard<std::mutex> lock(owner.mutex_);
                    reset = cutReset;
                }
                drop(reset);
                return;
            }
            if (static_cast<std::size_t>(n) < allowed) return;  // the rest when the peer has read
        }
    }

    void start() {
        thread = std::thread([this] { run(); });
    }
};

SimulatedMeter::SimulatedMeter(SimulatedMeterSettings settings, SimulatedMeterModel::Clock clock)
    : model_(std::move(settings), std::move(clock)), io_(std::make_unique<Io>(*this)) {}

// The thread uses this object and its Io, so it must be joined before they are destroyed.
SimulatedMeter::~SimulatedMeter() { stop(); }

void SimulatedMeter::dialTcp(const std::string& host, std::uint16_t port) {
    if (io_->thread.joinable()) throw std::logic_error("the simulated meter is already serving");
    io_->pty = false;
    io_->host = host;
    io_->port = port;
    // The first connection is made on the caller's thread, so a failure is thrown to the caller;
    // failed redials later are swallowed and retried.
    io_->fd = Io::connectTo(host, port, io_->source);
    io_->connectedNow();
    io_->start();
}

std::string SimulatedMeter::servePty() {
    if (io_->thread.joinable()) throw std::logic_error("the simulated meter is already serving");
    termios t{};
    // Raw mode keeps the terminal layer from echoing, translating or line-buffering the bytes.
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    cfsetspeed(&t, B115200);
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, &t, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    io_->pty = true;
    // The slave stays open here too, so that the master does not hang up while the
    // gateway has the port closed.
    io_->fd = master;
    io_->slaveFd = slave;
    io_->connectedNow();
    io_->start();
    // The path of the slave side, which the gateway opens as its serial port.
    return name;
}

void SimulatedMeter::setSourceAddress(std::string address) {
    if (io_->thread.joinable()) throw std::logic_error("the simulated meter is already serving");
    io_->source = std::move(address);
}

void SimulatedMeter::setRedial(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty value turns redialling off; the serving thread reads the setting anew in each pass
    // of its loop.
    io_->redial = delay;
    io_->wake();
}

void SimulatedMeter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        io_->stopping = true;
    }
    io_->wake();
    // After the join nobody else touches the descriptors, so the drop that follows may run on this
    // thread.
    if (io_->thread.joinable()) io_->thread.join();
    io_->drop(false);
}

bool SimulatedMeter::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return io_->isConnected;
}

int SimulatedMeter::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return io_->connections;
}

bool SimulatedMeter::waitConnected(std::chrono::milliseconds timeout, int count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers the meter's whole life, so waiting for a reconnection takes
    // connectionCount() + 1 from before the drop.
    return changed_.wait_for(lock, timeout, [&] { return io_->isConnected && io_->connections >= count; });
}

bool SimulatedMeter::waitDisconnected(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !io_->isConnected; });
}

std::vector<std::string> SimulatedMeter::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : io_->received) out.push_back(c.text);
    return out;
}

std::vector<SimulatedCommand> SimulatedMeter::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return io_->received;
}

std::size_t SimulatedMeter::commandCount(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : io_->received) n += startsWith(c.text, prefix) ? 1 : 0;
    return n;
}

bool SimulatedMeter::waitForCommand(const std::string& prefix, std::chrono::milliseconds timeout,
                                    std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Commands received before the call count too, back to the last clearCommands().
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& c : io_->received) n += startsWith(c.text, prefix) ? 1 : 0;
        return n >= count;
    });
}

void SimulatedMeter::clearCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    io_->received.clear();
}

void SimulatedMeter::addFault(SimulatedFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both counters start at 0, so commands received earlier do not use up the fault's skip.
    io_->faults.push_back({std::move(fault), 0, 0});
}

void SimulatedMeter::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replies already queued keep the delays and pieces they were given.
    io_->faults.clear();
}

void SimulatedMeter::closeAfterBytes(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted from what has been sent so far; the wake-up lets a count of 0 take effect at once.
    io_->cutAt = io_->sent + bytes;
    io_->cutReset = false;
    io_->wake();
}

void SimulatedMeter::resetAfterBytes(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    io_->cutAt = io_->sent + bytes;
    io_->cutReset = true;
    io_->wake();
}

void SimulatedMeter::closeConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call does not wait for the connection to close; waitDisconnected does that. Queued
    // output is discarded, and a later request replaces one not yet handled.
    io_->request = Io::Request::Close;
    io_->wake();
}

void SimulatedMeter::resetConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    io_->request = Io::Request::Reset;
    io_->wake();
}

std::size_t SimulatedMeter::bytesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return io_->sent;
}

}  // namespace tavrix::test
