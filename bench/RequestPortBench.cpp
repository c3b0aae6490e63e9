// Load on the request port: "getVersion" POSTed from many parallel connections for a while;
// requests per second, p50 and p99 latency, and the service's CPU time per thousand requests.
// Run by hand on a Release build (inside `unshare -n` so the service stays on loopback):
//   TAVRIX_BENCH_CONNECTIONS=64 TAVRIX_BENCH_SECONDS=30 build-release/bench/RequestPortBench
// It starts the program beside the bench folder (../tavrix) in a temporary data folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessCpu.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The fallback applies only when the variable is unset; text without a leading number comes out of
// atoi as 0.
int envNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

// Port and address are stored in network byte order. Port 0 asks the kernel to choose one at bind.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds to port 0, reads the kernel's choice back with getsockname, then closes the socket so that
// the service can bind that number itself.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(0);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// One request on its own connection; true when a whole 200 answer came back.
bool exchange(int port, const std::string& request, std::string& buffer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto server = loopback(port);
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE,
    // which would end the benchmark. A partial send counts as failure.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
              send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    // Cleared even when the connect failed, so an earlier answer left in the caller's reused
    // buffer is never judged.
    buffer.clear();
    char chunk[4096];
    // The answer ends where the peer closes the connection; Content-Length is not read.
    ssize_t n;
    while (ok && (n = recv(fd, chunk, sizeof chunk, 0)) > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return ok && buffer.rfind("HTTP/1.0 200 OK", 0) == 0 && buffer.find("\"Status\": \"ok\"") != std::string::npos;
}

// The built program in a temporary data folder of its own.
class Service {
public:
    // Returns only once the service has answered a request, so its start-up stays out of the
    // measured stretch.
    Service() {
        fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tavrix";
        // mkdtemp overwrites the six X in place, so `pattern` holds the real folder name
        // afterwards.
        std::string pattern = (fs::temp_directory_path() / "tavrix-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        fs::copy_file(program, folder_ / "tavrix");
        if (fs::exists(program.parent_path() / "assets"))
            fs::copy(program.parent_path() / "assets", folder_ / "assets", fs::copy_options::recursive);
        port_ = freePort();
        std::ofstream(folder_ / "config.json")
            << R"({"app": {"tcpPort": )" << port_ << R"(, "wsPort": )" << freePort()
            << R"(, "deviceTcpServer": false, "mqtt": {"enabled": false}}})";
        // Both strings are built before the fork, leaving the child little more than system calls
        // before exec.
        std::string exe = (folder_ / "tavrix").string();
        std::string dir = folder_.string();
        pid_ = fork();
        if (pid_ == 0) {
            // Standard error stays inherited, so the service's messages there remain visible.
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            // _exit skips the exit handlers and stdio buffers copied from the parent.
            if (chdir(dir.c_str()) != 0) _exit(127);
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string answer;
        // The pauses alone add up to 20 s (1000 × 20 ms) before giving up.
        for (int i = 0; i < 1000; ++i) {
            if (exchange(port_, request(), answer)) return;
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("the service did not answer");
    }
    // The process is reaped before its folder is removed, so it can't write there during the
    // removal. The error_code overload reports failures without throwing from the destructor.
    ~Service() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    static std::string request() {
        const std::string body = R"({"Request": "getVersion"})";
        return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    fs::path folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Each client sends its next request only after the previous one ended, so at most `connections`
// requests are in flight.
void RequestPortGetVersion(benchmark::State& state) {
    const int connections = envNumber("TAVRIX_BENCH_CONNECTIONS", 64);
    const int seconds = envNumber("TAVRIX_BENCH_SECONDS", 30);
    Service service;
    const std::string request = Service::request();
    for (auto _ : state) {
        // One vector per client, sized before the threads start, lets each thread append without a
        // lock.
        std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
        std::atomic<long> failures{0};
        double cpuBefore = tavrix::bench::processCpuSeconds(service.pid());
        auto start = steady_clock::now();
        auto end = start + std::chrono::seconds(seconds);
        std::vector<std::thread> clients;
        for (int c = 0; c < connections; ++c) {
            // `c` is captured by value because the loop changes it while the threads run.
            clients.emplace_back([&, c] {
                std::string buffer;
                auto& mine = latencies[static_cast<std::size_t>(c)];
                // The deadline is checked only between requests, so the last one may run past it;
                // `elapsed` is therefore taken after the joins.
                while (steady_clock::now() < end) {
                    auto t0 = steady_clock::now();
                    bool ok = exchange(service.port(), request, buffer);
                    auto t1 = steady_clock::now();
                    if (ok)
                        mine.push_back(duration<double, std::milli>(t1 - t0).count());
                    else
                        ++failures;
                }
            });
        }
        for (auto& t : clients) t.join();
        double elapsed = duration<double>(steady_clock::now() - start).count();
        double cpu = tavrix::bench::processCpuSeconds(service.pid()) - cpuBefore;

        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        // Takes the sorted value at index p × size, cut to a whole number and capped at the last:
        // with 50 samples, p99 gives 49.5, hence index 49, the largest.
        auto percentile = [&](double p) {
            return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
        };
        state.counters["connections"] = connections;
        state.counters["requests"] = static_cast<double>(all.size());
        state.counters["failures"] = static_cast<double>(failures.load());
        state.counters["requests_per_s"] = static_cast<double>(all.size()) / elapsed;
        state.counters["p50_ms"] = percentile(0.50);
        state.counters["p99_ms"] = percentile(0.99);
        // Seconds to milliseconds, then per thousand successes: 3 s over 60000 requests gives 50.
        // CPU spent on failed requests is included.
        state.counters["service_cpu_ms_per_1000"] = all.empty() ? 0.0 : cpu * 1000.0 * 1000.0 / static_cast<double>(all.size());
    }
}
// One iteration suffices because the body itself runs for the whole stretch.
BENCHMARK(RequestPortGetVersion)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
