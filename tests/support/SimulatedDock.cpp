/*
 * Answers a docking station's commands and carries tunnelled bytes between a gateway and the meter
 * models in its places. Received bytes enter SimulatedDockModel::feed, which cuts them into
 * commands or into the payload of a pending tunnel write; payload goes to the addressed meter,
 * whose answers wait in a buffer until a read request fetches them. SimulatedDock puts that model
 * behind a TCP socket: a thread runs serve, which calls feed under the mutex and sends the answers
 * after releasing it. dialTcp starts that thread and stop ends it.
 */
#include "support/SimulatedDock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tavrix::test {

namespace {

// Empty fields are kept, so "#@0,W,123,5;" gives "#@0", "W", "123" and "5". The command must not
// be empty, because its last character is cut off unchecked.
std::vector<std::string> fieldsOf(const std::string& command) {
    std::vector<std::string> out;
    std::string body = command.substr(0, command.size() - 1);  // without ";"
    std::size_t start = 0;
    while (true) {
        const auto comma = body.find(',', start);
        out.push_back(body.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

SimulatedDockModel::SimulatedDockModel(SimulatedDockSettings settings, Clock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)), places_(static_cast<std::size_t>(settings_.places), "0") {}

void SimulatedDockModel::dock(const SimulatedMeterSettings& meter) {
    auto& slot = meters_[meter.serial];
    // A meter that comes back keeps its earlier model and state; the settings passed then are
    // ignored.
    if (!slot.model) slot.model = std::make_unique<SimulatedMeterModel>(meter, clock_);
    if (docked(meter.serial)) return;
    auto free = std::find(places_.begin(), places_.end(), "0");
    // The model is already registered when this throws, so meter() finds it although it has no
    // place.
    if (free == places_.end()) throw std::runtime_error("no free place in the simulated station");
    *free = meter.serial;
}

void SimulatedDockModel::undock(const std::string& serial) {
    std::replace(places_.begin(), places_.end(), serial, std::string("0"));
    auto it = meters_.find(serial);
    if (it != meters_.end()) {
        // Without this, half a command from before the removal would join the first bytes after
        // docking again.
        it->second.input.clear();
        it->second.output.clear();
    }
}

bool SimulatedDockModel::docked(const std::string& serial) const {
    // "0" marks a free place, so it must not pass for a serial even though places_ contains it.
    return serial != "0" && std::find(places_.begin(), places_.end(), serial) != places_.end();
}

SimulatedMeterModel* SimulatedDockModel::meter(const std::string& serial) {
    auto it = meters_.find(serial);
    return it == meters_.end() ? nullptr : it->second.model.get();
}

void SimulatedDockModel::deliver(const std::string& serial, const std::string& bytes) {
    if (!docked(serial)) return;
    auto& slot = meters_[serial];
    slot.input += bytes;
    while (true) {
        const auto start = slot.input.find('#');
        if (start == std::string::npos) {
            slot.input.clear();
            return;
        }
        const auto semi = slot.input.find(';', start);
        if (semi == std::string::npos) {
            // An unfinished command stays buffered from its "#" on, and the next tunnel write
            // completes it.
            slot.input.erase(0, start);
            return;
        }
        const std::string command = slot.input.substr(start, semi - start + 1);
        slot.input.erase(0, semi + 1);
        meterCommands[serial].push_back(command);
        const SimulatedReply reply = slot.model->answer(command);
        if (!reply.silent) slot.output += reply.bytes;
    }
}

std::vector<std::string> SimulatedDockModel::feed(const std::string& bytes) {
    std::vector<std::string> answers;
    input_ += bytes;
    while (true) {
        // Payload comes before command parsing because it may itself hold "#" and ";". With 4
        // bytes due and "#V;" buffered, 3 are passed on and the loop stops until the last one
        // arrives. A write of 0 bytes completes at once.
        if (pendingWrite_) {
            auto& [serial, due] = *pendingWrite_;
            const std::size_t take = std::min(due, input_.size());
            deliver(serial, input_.substr(0, take));
            input_.erase(0, take);
            due -= take;
            if (due > 0) break;
            // The copy is needed because reset() destroys the string that serial refers to.
            const std::string target = serial;
            pendingWrite_.reset();
            // A silent station still consumes and delivers the payload, so its bytes are not
            // mistaken for commands later.
            if (silent) continue;
            // The refusal comes after the payload was taken off the input, which keeps the stream
            // in step for an absent meter too.
            if (!docked(target)) answers.push_back("#W,?;");
            else if (missedAcks > 0) --missedAcks;  // the acknowledgement never comes
            else answers.push_back("#W," + target + ";");
            continue;
        }
        const auto start = input_.find('#');
        if (start == std::string::npos) {
            input_.clear();
            break;
        }
        const auto semi = input_.find(';', start);
        if (semi == std::string::npos) {
            input_.erase(0, start);
            break;
        }
        const std::string command = input_.substr(start, semi - start + 1);
        input_.erase(0, semi + 1);
        commands.push_back(command);
        const auto f = fieldsOf(command);
        // A "?" in the last field is a query for free space and goes to answer(). std::all_of is
        // true for an empty field, so the separate test keeps std::stoul from throwing on it.
        if (f.size() == 4 && f[0] == "#@0" && f[1] == "W" && f[3] != "?" && !f[3].empty() &&
            std::all_of(f[3].begin(), f[3].end(), [](char c) { return c >= '0' && c <= '9'; })) {
            pendingWrite_ = std::make_pair(f[2], static_cast<std::size_t>(std::stoul(f[3])));
            continue;
        }
        if (auto a = answer(command)) answers.push_back(*a);
    }
    return answers;
}

std::optional<std::string> SimulatedDockModel::answer(const std::string& command) {
    if (silent) return std::nullopt;
    if (command == "#1,U?;") return "#1,U" + settings_.type + ";";
    if (command == "#7,US;") return "#7,US," + settings_.subtype + ";";
    if (command == "#1,N?;") return "#1,N" + settings_.serial + ";";
    if (command == "#@0,7,UL;") {
        if (rawList) return *rawList;
        std::string out = "#7,UL";
        // Free places are listed as "0": with meter 123 in the first of four places the answer is
        // "#7,UL,123,0,0,0;".
        for (const auto& p : places_) out += "," + p;
        return out + ";";
    }
    const auto f = fieldsOf(command);
    if (f.size() == 4 && f[0] == "#@0" && f[1] == "W" && f[3] == "?") {
        if (!docked(f[2])) return "#W,?;";
        return "#W," + f[2] + "," + std::to_string(freeSpace) + ";";
    }
    if (f.size() == 4 && f[0] == "#@0" && f[1] == "R") {
        if (!docked(f[2])) return "#R,?;";
        auto& out = meters_[f[2]].output;
        std::size_t max = 0;
        try {
            max = std::stoul(f[3]);
        } catch (...) {
            return "#R,?;";
        }
        // The header tells how many bytes really follow. With 10 bytes waiting and a maximum of 4,
        // it says 4 and 6 bytes stay for the next read; with nothing waiting it says 0.
        const std::size_t k = std::min(max, out.size());
        std::string a = "#R," + f[2] + "," + std::to_string(k) + ";" + out.substr(0, k);
        out.erase(0, k);
        return a;
    }
    // An unknown command gets no answer, and feed adds nothing for it.
    return std::nullopt;
}

SimulatedDock::SimulatedDock(SimulatedDockSettings settings, SimulatedDockModel::Clock clock)
    : model_(std::move(settings), std::move(clock)) {
    // The pipe is non-blocking so that the drain loop in stop() ends when it is empty.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

SimulatedDock::~SimulatedDock() {
    stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void SimulatedDock::dialTcp(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw std::system_error(EHOSTUNREACH, std::generic_category(), "resolve " + host);
    const int s = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (s < 0 || ::connect(s, found->ai_addr, found->ai_addrlen) != 0) {
        // errno is saved first because freeaddrinfo and close may change it.
        const int err = errno;
        freeaddrinfo(found);
        if (s >= 0) ::close(s);
        throw std::system_error(err, std::generic_category(), "connect " + host);
    }
    freeaddrinfo(found);
    const int one = 1;
    // Keeps Nagle's algorithm from holding back the small pieces that splitAnswers asks for.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard lock(mutex_);
        fd_ = s;
        connected_ = true;
        stopping_ = false;
    }
    // serve reads fd_ without the lock, so fd_ is set before the thread starts. An earlier thread
    // must have been joined by stop(), since assigning over a joinable std::thread terminates the
    // program.
    thread_ = std::thread([this] { serve(); });
}

void SimulatedDock::serve() {
    char buffer[4096];
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        // The wake pipe is checked before the socket, so stop() wins over input that is still
        // waiting.
        if (fds[1].revents) break;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::vector<std::string> answers;
        std::size_t piece;
        std::chrono::milliseconds gap;
        {
            std::lock_guard lock(mutex_);
            answers = model_.feed(std::string(buffer, static_cast<std::size_t>(n)));
            // The split settings are copied under the lock, so sending and sleeping run without it
            // and other threads can query the station meanwhile.
            piece = pieceSize_;
            gap = pieceGap_;
            // Waiters are woken before the answers go out, so waitForCommand can return while the
            // answer is still unsent.
            changed_.notify_all();
        }
        for (const auto& a : answers) {
            if (piece == 0 || a.size() <= piece) {
                sendAll(fd_, a);
                continue;
            }
            // An answer of 10 bytes with a piece size of 4 goes out as 4, 4 and 2 bytes, with the
            // gap after each.
            for (std::size_t i = 0; i < a.size(); i += piece) {
                sendAll(fd_, a.substr(i, piece));
                std::this_thread::sleep_for(gap);
            }
        }
    }
    std::lock_guard lock(mutex_);
    // The descriptor stays open here; stop() closes it after joining.
    connected_ = false;
    changed_.notify_all();
}

// Wakes and joins the thread before closing the socket, so serve cannot use a closed or reused
// descriptor. A second call finds no thread and no descriptor and does no harm.
void SimulatedDock::stop() {
    if (thread_.joinable()) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
        thread_.join();
        char drain[16];
        // A wake byte left in the pipe would end the next serve() at once.
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
    }
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
}

void SimulatedDock::splitAnswers(std::size_t size, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    pieceSize_ = size;
    pieceGap_ = gap;
}

bool SimulatedDock::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::size_t SimulatedDock::commandCount(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(model_.commands.begin(), model_.commands.end(),
                                                  [&](const std::string& c) { return c.starts_with(prefix); }));
}

bool SimulatedDock::waitForCommand(const std::string& prefix, std::chrono::milliseconds timeout,
                                   std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Commands received before the call count too. The result is false when the timeout passes
    // with fewer than count matches.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(model_.commands.begin(), model_.commands.end(),
                                                      [&](const std::string& c) { return c.starts_with(prefix); })) >=
               count;
    });
}

}  // namespace tavrix::test
