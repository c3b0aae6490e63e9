// WebSocket pushes of the whole service: WSPUSH_CLIENTS WebSocket clients (default 20) of one
// channel of "getResults" every 100 ms while WSPUSH_METERS simulated meters (default 10) dial
// in and are polled. Reported: the lateness of each push against its due time (p50, p99, max),
// pushes missing, and the CPU time per push: the service's whole CPU time in the window less
// what it spends polling the same meters without clients (measured first), and the run time
// of the WebSocket loop's thread alone (it makes each round's answer and writes the pushes). Run by hand on a
// Release build, inside its own network namespace (nothing leaves loopback):
//   unshare -n -- bash -c "ip link set lo up && ./bench/WebSocketPushBench"
// Settings: WSPUSH_SECONDS (measured window, default 60), WSPUSH_IDLE_SECONDS (the window
// without clients, default 10), WSPUSH_DEFLATE=1 (clients offer permessage-deflate, as
// browsers do), WSPUSH_EXECUTABLE (another build of the service).
// The last line is the figure line for scripts: "websocket-push clients=... p99_ms=...".
#include <time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

using namespace std::chrono;
using namespace tavrix;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::max(0, std::atoi(text)) : fallback;
}

double wallSeconds() { return duration<double>(system_clock::now().time_since_epoch()).count(); }

// User and system CPU seconds of a process, all its threads.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Run time in seconds of each thread of a process, by thread id (nanosecond figures).
std::map<std::string, double> threadRunSeconds(pid_t pid) {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) out[task.path().filename().string()] = ns / 1e9;
    }
    return out;
}

// The thread that gained the most run time from `a` to `b` beyond its rate from `idleA` to
// `idleB`: the WebSocket loop, which makes the answers and writes the pushes.
double loopThreadSeconds(const std::map<std::string, double>& idleA, const std::map<std::string, double>& idleB,
                         double idleWindow, const std::map<std::string, double>& a,
                         const std::map<std::string, double>& b, double window) {
    double best = 0, bestExtra = -1;
    for (const auto& [tid, end] : b) {
        auto start = a.find(tid);
        if (start == a.end()) continue;
        double used = end - start->second, idleRate = 0;
        auto i0 = idleA.find(tid), i1 = idleB.find(tid);
        if (i0 != idleA.end() && i1 != idleB.end() && idleWindow > 0) idleRate = (i1->second - i0->second) / idleWindow;
        double extra = used - idleRate * window;
        if (extra > bestExtra) {
            bestExtra = extra;
            best = used;
        }
    }
    return best;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

const double period = 0.1;
const char* const channel = "bench";

// One client on a thread of its own: subscribes (the first one configures the channel) and
// stamps the arrival of every push of the channel until told to stop.
struct Client {
    Client(int port, bool first, bool deflate) : port(port), first(first), deflate(deflate) {}

    void run() {
        try {
            asio::ip::tcp::socket socket(ioc);
            socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
            socket.set_option(asio::ip::tcp::no_delay(true));
            ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(std::move(socket));
            if (deflate) {
                websocket::permessage_deflate offer;
                offer.client_enable = true;
                ws->set_option(offer);
            }
            ws->handshake("127.0.0.1:" + std::to_string(port), "/");
            Json request = first ? Json{{"Channel", channel},
                                        {"Requests", {{{"Request", "getResults"}, {"Interval", 100}}}}}
                                 : Json{{"Request", "subscribeChannel"}, {"Params", {{"channel", channel}}}};
            ws->write(asio::buffer(toJsonText(request)));
            beast::flat_buffer buffer;
            for (;;) {
                buffer.clear();
                ws->read(buffer);
                const double at = wallSeconds();
                auto data = buffer.data();
                std::string_view text(static_cast<const char*>(data.data()), data.size());
                if (text.substr(0, 40).find("\"getResults\"") != std::string_view::npos) {
                    std::lock_guard lock(mutex);
                    arrivals.push_back(at);
                    lastSize = text.size();
                } else if (text.find(first ? "Configuration applied" : "\"subscribeChannel\"") !=
                           std::string_view::npos) {
                    subscribed = true;
                }
            }
        } catch (const std::exception& e) {
            if (!stopping) {
                std::lock_guard lock(mutex);
                failure = e.what();
                failed = true;
            }
        }
    }

    void stop() {
        stopping = true;
        beast::error_code ec;
        if (ws) beast::get_lowest_layer(*ws).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }

    int port;
    bool first;
    bool deflate;
    asio::io_context ioc;
    std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> ws;
    std::atomic<bool> subscribed{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::vector<double> arrivals;
    std::size_t lastSize = 0;
    std::string failure;
    std::thread thread;
};

// How many of `serials` have results in the service's "getResults" answer.
std::size_t metersWithResults(int port) {
    try {
        auto raw = test::rawExchange(port, test::postRequest(R"({"Request": "getResults"})"), "", seconds(5));
        Json answer = parseJson(test::answerBody(raw.bytes));
        std::size_t n = 0;
        for (const auto& entry : answer.value("Response", Json::array()))
            if (entry.is_object() && !entry.value("results", Json::array()).empty()) ++n;
        return n;
    } catch (const std::exception&) {
        return 0;
    }
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main() {
    const int clients = std::max(1, setting("WSPUSH_CLIENTS", 20));
    const int meters = setting("WSPUSH_METERS", 10);
    const int windowSeconds = std::max(1, setting("WSPUSH_SECONDS", 60));
    const int idleSeconds = setting("WSPUSH_IDLE_SECONDS", 10);
    const bool deflate = setting("WSPUSH_DEFLATE", 0) != 0;
    const char* executable = std::getenv("WSPUSH_EXECUTABLE");

    const int dialInPort = test::freeTcpPort();
    const int wsPort = test::freeTcpPort();
    test::ServiceProcess::Options options;
    options.settings = Json{{"deviceTcpServer", true}, {"deviceTcpPort", dialInPort}, {"wsEnabled", true},
                            {"wsPort", wsPort}, {"echo", false}, {"activeUI", false}, {"kelvora", false}};
    test::ServiceProcess service(executable ? executable : TAVRIX_EXECUTABLE, options);
    service.start();

    std::vector<std::unique_ptr<test::SimulatedMeter>> sims;
    for (int i = 0; i < meters; ++i) {
        test::SimulatedMeterSettings s;
        s.type = "677";
        s.serial = std::to_string(600000 + i);
        sims.push_back(std::make_unique<test::SimulatedMeter>(s));
        sims.back()->setRedial(seconds(1));
        sims.back()->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    }
    const auto ready = steady_clock::now() + seconds(60);
    while (metersWithResults(service.tcpPort()) < static_cast<std::size_t>(meters)) {
        if (steady_clock::now() > ready) {
            std::fprintf(stderr, "the meters were not polled within 60 s\n");
            return 1;
        }
        std::this_thread::sleep_for(milliseconds(200));
    }

    // The service's own cost of polling the meters, without clients.
    double idleRate = 0, idleWindow = 0;
    const auto idleThreads0 = threadRunSeconds(service.pid());
    if (idleSeconds > 0) {
        double c0 = processCpuSeconds(service.pid()), t0 = wallSeconds();
        std::this_thread::sleep_for(seconds(idleSeconds));
        idleWindow = wallSeconds() - t0;
        idleRate = (processCpuSeconds(service.pid()) - c0) / idleWindow;
    }
    const auto idleThreads1 = threadRunSeconds(service.pid());

    std::vector<std::unique_ptr<Client>> peers;
    for (int i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<Client>(wsPort, i == 0, deflate));
        auto* c = peers.back().get();
        c->thread = std::thread([c] { c->run(); });
        // The channel exists before the others subscribe to it; the service takes one frame
        // per second from each connection, so this waits for the first one's answer.
        if (i == 0)
            while (!c->subscribed && !c->failed) std::this_thread::sleep_for(milliseconds(10));
    }
    const auto subscribing = steady_clock::now() + seconds(30);
    for (auto& c : peers)
        while (!c->subscribed && !c->failed && steady_clock::now() < subscribing)
            std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(seconds(2));

    const double load0 = loadAverage();
    const double cpu0 = processCpuSeconds(service.pid());
    const auto threads0 = threadRunSeconds(service.pid());
    const double t0 = wallSeconds();
    std::this_thread::sleep_for(seconds(windowSeconds));
    const double cpu1 = processCpuSeconds(service.pid());
    const auto threads1 = threadRunSeconds(service.pid());
    const double t1 = wallSeconds();
    const double loopSeconds = loopThreadSeconds(idleThreads0, idleThreads1, idleWindow, threads0, threads1, t1 - t0);
    const double load1 = loadAverage();

    // The k-th push of a client is due k periods after its first one, and the first one is due
    // on a whole multiple of the period (the channel starts on a whole second): the latest such
    // schedule that no push arrives before.
    auto firstDueOf = [](const std::vector<double>& arrivals) {
        double earliest = arrivals.front();
        for (std::size_t k = 0; k < arrivals.size(); ++k)
            earliest = std::min(earliest, arrivals[k] - static_cast<double>(k) * period);
        return std::floor(earliest / period) * period;
    };
    std::vector<double> lateness;
    long long pushes = 0, missing = 0;
    std::size_t size = 0;
    int failedClients = 0;
    for (auto& c : peers) {
        std::lock_guard lock(c->mutex);
        if (!c->failure.empty()) {
            ++failedClients;
            std::fprintf(stderr, "client failed: %s\n", c->failure.c_str());
        }
        if (c->arrivals.empty()) continue;
        size = std::max(size, c->lastSize);
        const double firstDue = firstDueOf(c->arrivals);
        long long inWindow = 0;
        for (std::size_t k = 0; k < c->arrivals.size(); ++k) {
            double a = c->arrivals[k];
            if (a < t0 || a >= t1) continue;
            ++inWindow;
            lateness.push_back(a - (firstDue + static_cast<double>(k) * period));
        }
        pushes += inWindow;
        missing += std::max(0LL, static_cast<long long>(std::floor((t1 - t0) / period)) - 1 - inWindow);
    }
    for (auto& c : peers) c->stop();
    for (auto& c : peers)
        if (c->thread.joinable()) c->thread.join();
    sims.clear();
    service.stop();

    // Where a round's lateness comes from: its first arrival (the round's own start and the
    // answer's making) and the spread to its last (the writes to each client one after another).
    std::map<long long, std::pair<double, double>> rounds;  // due in periods -> first, last lateness
    for (auto& c : peers) {
        if (c->arrivals.empty()) continue;
        const double firstDue = firstDueOf(c->arrivals);
        for (std::size_t k = 0; k < c->arrivals.size(); ++k) {
            double a = c->arrivals[k];
            if (a < t0 || a >= t1) continue;
            const double due = firstDue + static_cast<double>(k) * period;
            auto [it, added] = rounds.try_emplace(std::llround(due / period), a - due, a - due);
            if (!added) {
                it->second.first = std::min(it->second.first, a - due);
                it->second.second = std::max(it->second.second, a - due);
            }
        }
    }
    std::vector<double> firsts, spreads;
    for (const auto& [due, r] : rounds) {
        firsts.push_back(r.first);
        spreads.push_back(r.second - r.first);
    }
    std::sort(firsts.begin(), firsts.end());
    std::sort(spreads.begin(), spreads.end());
    std::sort(lateness.begin(), lateness.end());
    const double cpu = cpu1 - cpu0;
    const double window = t1 - t0;
    const double extra = std::max(0.0, cpu - idleRate * window);
    const double perPushUs = pushes ? 1e6 * extra / static_cast<double>(pushes) : 0;
    const double allPerPushUs = pushes ? 1e6 * cpu / static_cast<double>(pushes) : 0;
    const double loopPerPushUs = pushes ? 1e6 * loopSeconds / static_cast<double>(pushes) : 0;
    std::printf("clients %d, meters %d, window %.1f s, push size %zu bytes, deflate %s, clients failed %d\n",
                clients, meters, window, size, deflate ? "on" : "off", failedClients);
    std::printf("pushes %lld, missing %lld\n", pushes, missing);
    std::printf("lateness: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", 1e3 * percentile(lateness, 0.5),
                1e3 * percentile(lateness, 0.99), lateness.empty() ? 0 : 1e3 * lateness.back());
    std::printf("per round: first arrival p50 %.2f ms, p99 %.2f ms; spread to the last p50 %.2f ms, p99 %.2f ms\n",
                1e3 * percentile(firsts, 0.5), 1e3 * percentile(firsts, 0.99), 1e3 * percentile(spreads, 0.5),
                1e3 * percentile(spreads, 0.99));
    std::printf("service CPU: %.2f %% of a core with clients, %.2f %% polling alone; per push %.1f us "
                "(%.1f us with polling)\n",
                100 * cpu / window, 100 * idleRate, perPushUs, allPerPushUs);
    std::printf("WebSocket loop thread: %.2f %% of a core, %.1f us per push (the round's answer shared out)\n",
                100 * loopSeconds / window, loopPerPushUs);
    std::printf("load average: %.2f at start, %.2f at end\n", load0, load1);
    std::printf("websocket-push clients=%d meters=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f missing=%lld "
                "cpu_per_push_us=%.1f loop_cpu_per_push_us=%.1f load=%.2f\n",
                clients, meters, 1e3 * percentile(lateness, 0.5), 1e3 * percentile(lateness, 0.99),
                lateness.empty() ? 0 : 1e3 * lateness.back(), missing, perPushUs, loopPerPushUs, load1);
    return failedClients == 0 && pushes > 0 ? 0 : 1;
}
