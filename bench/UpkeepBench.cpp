// Upkeep costs, run by hand on a Release build (inside `unshare -n`):
//   build-bench/bench/UpkeepBench
// - TelemetrySample: one health line from the real /proc, the temperature file and a stand-in
//   firmware tool (a shell script), wall and CPU time of this thread (the tool's own CPU is
//   reported apart as child_cpu_ms per sample).
// - NewClientsAgainstStalledServer: 4 WebSocket clients send "getVersion" in turn and time
//   each round trip while 20 new clients connect, one every 300 ms (so that no more than the
//   service's 20 connections are open at once); each old client sends every 1.2 s, as the
//   service reads one message per second of a connection; every new client's update check meets an
//   update server that accepts connections and never answers. Reported: p50 and p99 round
//   trip of the old clients, and how long the new clients waited for their check.
// The idle cost of the whole service with telemetry on is measured by bench/upkeep_idle.sh.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/TokenManager.h"
#include "UserInterface/webSocket/WebSocketServer.h"
#include "UserInterface/webSocket/ZorvSocket.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/LoggerClass.h"
#include "requestActions/getVersion.h"
#include "upkeep/checkUpdate.h"
#include "upkeep/systemMetrics.h"
#include "upkeep/updateCheck.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono;

namespace {

double childCpuMs() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void TelemetrySample(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / ("tavrix-upkeepbench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        std::ofstream tool(dir / "vcgencmd");
        tool << "#!/bin/sh\necho throttled=0x0\n";
    }
    fs::permissions(dir / "vcgencmd", fs::perms(0755));
    tavrix::systemMetrics::Sources sources;
    sources.basePath = dir;
    sources.throttleCommand = {(dir / "vcgencmd").string(), "get_throttled"};
    tavrix::systemMetrics metrics(sources);
    metrics.prime();
    double child0 = childCpuMs();
    std::size_t length = 0;
    for (auto _ : state) length += metrics._format_sample().size();
    state.counters["child_cpu_ms"] = (childCpuMs() - child0) / static_cast<double>(state.iterations());
    state.counters["line_bytes"] = static_cast<double>(length) / static_cast<double>(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(TelemetrySample)->Unit(benchmark::kMillisecond)->Iterations(200);

// A listener whose connections are never served: a stalled update server.
int stalledListener(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void NewClientsAgainstStalledServer(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / ("tavrix-stallbench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    int stallPort = 0;
    int stallFd = stalledListener(stallPort);
    tavrix::updateCheck::setSource({"https://127.0.0.1:" + std::to_string(stallPort) + "/downloads/tavrix", "1.0",
                                    [] { return duration<double>(system_clock::now().time_since_epoch()).count(); }});
    for (auto _ : state) {
        tavrix::Config settings{{dir / "config.json", dir / "websocketConfig.json", dir / "mqttConfig.json"},
                                tavrix::makeDefaultConfig(dir), tavrix::logger()};
        settings.edit([](tavrix::Json& tree) { tree["app"]["wsPort"] = 0; });
        tavrix::config().edit([](tavrix::Json& tree) { tree["app"]["echo"] = false; });
        tavrix::TokenManager tokens{[] { return duration<double>(system_clock::now().time_since_epoch()).count(); }};
        tavrix::InterpretInterface interpreter{[] {
                                                   return tavrix::InterpretInterface::ActionList{
                                                       std::make_shared<tavrix::getVersion>(),
                                                       std::make_shared<tavrix::checkUpdateA>()};
                                               },
                                               tokens};
        tavrix::ZorvSocket zorv{interpreter, settings, tokens};
        tavrix::WebSocketServer::Options options;
        options.listenAddress = "127.0.0.1";
        auto server = tavrix::start_websocket_server(zorv, settings, options);
        server->restart();
        while (!server->port()) std::this_thread::sleep_for(10ms);
        const auto port = static_cast<unsigned short>(*server->port());
        auto connect = [&](asio::io_context& ioc) {
            auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
            beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port});
            ws->handshake("127.0.0.1", "/");
            return ws;
        };

        // The old clients, each past its own (stalled) check before the measurement.
        asio::io_context ioc;
        std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> old;
        for (int i = 0; i < 4; ++i) old.push_back(connect(ioc));
        for (auto& ws : old) {
            beast::flat_buffer b;
            ws->read(b);  // its update check
        }

        std::atomic<bool> done{false};
        std::vector<double> waits(20, 0.0);
        std::thread newcomers([&] {
            asio::io_context own;
            std::vector<std::thread> threads;
            for (int i = 0; i < 20; ++i) {
                threads.emplace_back([&, i] {
                    try {
                        asio::io_context c;
                        auto t0 = steady_clock::now();
                        auto ws = connect(c);
                        beast::flat_buffer b;
                        ws->read(b);
                        waits[i] = duration<double, std::milli>(steady_clock::now() - t0).count();
                        ws->close(websocket::close_code::normal);
                    } catch (const std::exception&) {
                        waits[i] = -1;  // refused or dropped
                    }
                });
                std::this_thread::sleep_for(300ms);
            }
            for (auto& t : threads) t.join();
            done = true;
        });
        std::vector<double> rtts;
        while (!done) {
            for (auto& ws : old) {
                auto t0 = steady_clock::now();
                ws->write(asio::buffer(std::string(R"({"Request": "getVersion"})")));
                beast::flat_buffer b;
                ws->read(b);
                rtts.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
                // The service reads one message per second of each connection: each old
                // client sends every 1.2 s, so the figure is the service's answer time.
                std::this_thread::sleep_for(300ms);
            }
        }
        newcomers.join();
        state.counters["old_rtt_p50_ms"] = percentile(rtts, 0.5);
        state.counters["old_rtt_p99_ms"] = percentile(rtts, 0.99);
        state.counters["old_rtt_max_ms"] = percentile(rtts, 1.0);
        state.counters["round_trips"] = static_cast<double>(rtts.size());
        state.counters["new_check_wait_p50_ms"] = percentile(waits, 0.5);
        state.counters["new_check_wait_max_ms"] = percentile(waits, 1.0);
        state.counters["new_refused"] = static_cast<double>(std::count(waits.begin(), waits.end(), -1.0));
        for (auto& ws : old) {
            beast::error_code ec;
            beast::get_lowest_layer(*ws).socket().close(ec);
        }
        server.reset();
    }
    ::close(stallFd);
    tavrix::updateCheck::resetSource();
    fs::remove_all(dir);
}
BENCHMARK(NewClientsAgainstStalledServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
