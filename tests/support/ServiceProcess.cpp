#include "support/ServiceProcess.h"

#include "support/OwnNetwork.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono;

namespace tavrix::test {
namespace {

sockaddr_in loopback(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// waitpid with a deadline; the exit status, or -1 when the process still runs at the end.
int waitFor(pid_t pid, milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        if (steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// The kernel's range for ports bound to 0 and for outgoing connections.
std::pair<int, int> ephemeralPorts() {
    int low = 32768, high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    in >> low >> high;
    return {low, high};
}

// Claims `port` for this process's lifetime against the processes that share its network
// namespace (a test's own children, programs without the tests' main): an abstract socket
// named after the port (abstract names, like ports, belong to the namespace), which the
// kernel removes when the process ends. False when another live process holds the claim.
bool claimForThisProcess(int port) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "claiming a test port");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "tavrix-test-port-" + std::to_string(port);
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0) return true;  // kept open on purpose
    const int err = errno;
    close(fd);
    if (err != EADDRINUSE) throw std::system_error(err, std::generic_category(), "claiming a test port");
    return false;
}

}  // namespace

// A port is probed, released and then bound by another process (the service): one taken from
// the kernel's ephemeral range could meanwhile become the local end of any outgoing connection
// of the tests running beside this one. Ports below that range are drawn at random instead;
// no two live test processes are handed one port.
int freeTcpPort() {
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    const std::lock_guard lock(mutex);
    const auto [low, high] = ephemeralPorts();
    const bool below = low > 12000;
    std::uniform_int_distribution<int> pick(below ? 10000 : high + 1, below ? low - 1 : 65535);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = pick(random);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        auto a = loopback("127.0.0.1", port);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (!free || !claimForThisProcess(port)) continue;
        return port;
    }
    throw std::runtime_error("no free port");
}

std::string postRequest(std::string_view body, const HeaderList& headers) {
    std::string text = "POST /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

RawConnection::RawConnection(int port, const std::string& bindAddress) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (!bindAddress.empty()) {
        auto local = loopback(bindAddress, 0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot bind the client to " + bindAddress);
        }
    }
    auto server = loopback("127.0.0.1", port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawConnection::send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

bool RawConnection::readSome(steady_clock::time_point deadline) {
    if (ended_) return false;
    for (;;) {
        // Rounded up, and a last look at the deadline: a short wait must still see what has
        // already arrived (a 1 ms wait cut down to 0 ms would never read at all).
        auto left = std::max<long long>(0, ceil<milliseconds>(deadline - steady_clock::now()).count());
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            if (steady_clock::now() < deadline) continue;
            answer_.timedOut = true;
            return false;
        }
        char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer_.bytes.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        answer_.reset = n < 0 && errno == ECONNRESET;
        ended_ = true;
        return false;
    }
}

bool RawConnection::readUntil(std::string_view marker, milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    while (answer_.bytes.find(marker) == std::string::npos)
        if (!readSome(deadline)) return false;
    return true;
}

RawAnswer RawConnection::readToEnd(milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return answer_;
}

RawAnswer rawExchange(int port, std::string_view request, const std::string& bindAddress, milliseconds timeout) {
    RawConnection connection(port, bindAddress);
    connection.send(request);
    return connection.readToEnd(timeout);
}

std::string answerBody(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

ServiceProcess::ServiceProcess(const fs::path& executable) : ServiceProcess(executable, Options{}) {}

ServiceProcess::ServiceProcess(const fs::path& executable, Options options) : options_(std::move(options)) {
    // A hard link where the folders share a file system: a sanitizer build's binary is some
    // 400 MB, and several services run at once. Nothing writes to the test's binary.
    std::error_code linked;
    fs::create_hard_link(executable, folder_ / "tavrix", linked);
    if (linked) fs::copy_file(executable, folder_ / "tavrix");
    fs::path assets = executable.parent_path() / "assets";
    if (fs::exists(assets)) fs::copy(assets, folder_ / "assets", fs::copy_options::recursive);

    Json app = options_.settings;
    if (!app.contains("tcpPort")) app["tcpPort"] = freeTcpPort();
    if (!app.contains("wsPort")) app["wsPort"] = freeTcpPort();
    if (!app.contains("deviceTcpPort")) app["deviceTcpPort"] = freeTcpPort();
    if (!app.contains("deviceTcpServer")) app["deviceTcpServer"] = false;
    tcpPort_ = app["tcpPort"].get<int>();
    writeFile(folder_ / "config.json", toJsonFileText(Json{{"app", app}}));
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitFor(pid_, seconds(10));
    }
}

void ServiceProcess::privateSystemFolders(std::string etcOverlay, HeaderList binds) {
    etcOverlay_ = std::move(etcOverlay);
    binds_ = std::move(binds);
}

pid_t ServiceProcess::spawn(const std::string& outFile, const std::string& errFile) const {
    // The service broadcasts, looks up the update host and links to the cloud at start.
    if (const std::string refusal = ownNetworkRefusal(); !refusal.empty())
        throw std::runtime_error("the service is not started: " + refusal);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : options_.environment)
            replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=');
        if (!replaced) env.emplace_back(*e);
    }
    for (const auto& [name, value] : options_.environment) env.push_back(name + "=" + value);
    std::string overlayOptions, upper, work;
    if (!etcOverlay_.empty()) {
        upper = etcOverlay_ + "/upper";
        work = etcOverlay_ + "/work";
        std::filesystem::create_directories(upper);
        std::filesystem::create_directories(work);
        overlayOptions = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = executable().string();
    std::string dir = folder().string();
    std::string out = (folder() / outFile).string();
    std::string err = (folder() / errFile).string();
    char* argv[] = {program.data(), nullptr};

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
            chdir(dir.c_str()) != 0)
            _exit(127);
        if (!overlayOptions.empty()) {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("overlay", "/etc", "overlay", 0, overlayOptions.c_str()) != 0)
                _exit(126);
            for (const auto& [from, onto] : binds_) {
                mkdir(onto.c_str(), 0755);
                if (mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(126);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    return pid;
}

void ServiceProcess::start(milliseconds timeout) {
    // A started-again service is ready at its own line, not at an earlier run's.
    auto readyLines = [this] {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find("Tavrix is ready!"); at != std::string::npos; at = text.find("Tavrix is ready!", at + 1)) ++n;
        return n;
    };
    const std::size_t before = readyLines();
    pid_ = spawn("stdout.txt", "stderr.txt");
    auto deadline = steady_clock::now() + timeout;
    while (readyLines() <= before) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the service ended during start-up: " + standardError());
        }
        if (steady_clock::now() >= deadline) throw std::runtime_error("the service did not get ready: " + standardError());
        std::this_thread::sleep_for(milliseconds(20));
    }
    // Another test may have taken the chosen port meanwhile: the program then says which
    // port it serves instead.
    const std::string notice = "Warning. " + std::to_string(tcpPort_) + " is unavailable using ";
    std::string out = standardOutput();
    auto at = out.find(notice);
    if (at != std::string::npos) tcpPort_ = std::stoi(out.substr(at + notice.size()));
}

void ServiceProcess::launch() { pid_ = spawn("stdout.txt", "stderr.txt"); }

int ServiceProcess::stop(milliseconds timeout) { return stopWith(SIGTERM, timeout); }

int ServiceProcess::stopWith(int signal, milliseconds timeout) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = waitFor(pid_, timeout);
    if (status == -1) {
        kill(pid_, SIGKILL);
        waitFor(pid_, seconds(10));
    }
    pid_ = -1;
    return status;
}

ServiceProcess::Run ServiceProcess::runAgain(milliseconds timeout) {
    pid_t pid = spawn("stdout-again.txt", "stderr-again.txt");
    Run run;
    run.status = waitFor(pid, timeout);
    if (run.status == -1) {
        kill(pid, SIGKILL);
        waitFor(pid, seconds(10));
    }
    run.out = readFile(folder() / "stdout-again.txt");
    run.err = readFile(folder() / "stderr-again.txt");
    return run;
}

std::string ServiceProcess::log() const {
    // The busy service rolls its log over: the kept older parts come first.
    std::string text;
    for (const char* part : {"debug.log.2", "debug.log.1", "debug.log"}) {
        const auto file = folder() / "logs" / part;
        if (std::filesystem::exists(file)) text += readFile(file);
    }
    return text;
}
std::string ServiceProcess::standardOutput() const { return readFile(folder() / "stdout.txt"); }
std::string ServiceProcess::standardError() const { return readFile(folder() / "stderr.txt"); }

long openDescriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the listing's own
}

std::string clientsWhileDescriptorsRunOut(int port, long room) {
    // In a child, so that only the server's side counts here (and so that something can watch
    // while this process has no descriptor to spare). They connect once told.
    int go[2];
    if (::pipe(go) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no child";
    if (child == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(1);
        std::array<pollfd, 6> clients{};
        for (auto& client : clients) {
            client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
            client.events = POLLIN;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (client.fd < 0 || ::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
        }
        if (::poll(clients.data(), clients.size(), 20000) <= 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(go[0]);
    rlimit before{};
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return "no limit";
    rlimit small = before;
    small.rlim_cur = static_cast<rlim_t>(openDescriptors() + room);
    if (::setrlimit(RLIMIT_NOFILE, &small) != 0) return "the limit could not be lowered";
    const bool told = ::write(go[1], "x", 1) == 1;
    int status = 0;
    ::waitpid(child, &status, 0);  // the clients have hung up
    ::close(go[1]);
    ::setrlimit(RLIMIT_NOFILE, &before);
    if (!told) return "the clients were not told";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the clients ended with " + std::to_string(status);
    return "";
}

}  // namespace tavrix::test
