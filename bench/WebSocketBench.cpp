// Load on the WebSocket channels: clients subscribed to one channel of "getVersion" every
// 100 ms for a while; delivered messages, late rounds, p99 delay against the schedule and the
// CPU time of the WebSocket loop. Run by hand on a Release build (inside `unshare -n`):
//   TAVRIX_BENCH_CLIENTS=20 TAVRIX_BENCH_SECONDS=60 build-release/bench/WebSocketBench
// The WebSocket server runs in this process on loopback, with its settings in a temporary
// folder; the clients run on a thread of their own.
#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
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

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono;

namespace {

int envNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallSeconds() { return duration<double>(system_clock::now().time_since_epoch()).count(); }

// One client: reads every message and records its wall-clock arrival.
struct Client {
    explicit Client(asio::io_context& ioc) : ws(ioc) {}
    void start() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) return;
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (text.find("\"getVersion\"") != std::string::npos) arrivals.push_back(wallSeconds());
            start();
        });
    }
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::vector<double> arrivals;
};

void WebSocketChannelLoad(benchmark::State& state) {
    const int clients = envNumber("TAVRIX_BENCH_CLIENTS", 20);
    const int seconds = envNumber("TAVRIX_BENCH_SECONDS", 60);
    const double period = 0.1;

    fs::path dir = fs::temp_directory_path() / ("tavrix-wsbench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (auto _ : state) {
        tavrix::Config settings{{dir / "config.json", dir / "websocketConfig.json", dir / "mqttConfig.json"},
                                tavrix::makeDefaultConfig(dir), tavrix::logger()};
        settings.edit([](tavrix::Json& tree) { tree["app"]["wsPort"] = 0; });
        tavrix::config().edit([](tavrix::Json& tree) { tree["app"]["echo"] = false; });
        tavrix::TokenManager tokens{[] { return wallSeconds(); }};
        tavrix::InterpretInterface interpreter{
            [] { return tavrix::InterpretInterface::ActionList{std::make_shared<tavrix::getVersion>()}; }, tokens};
        tavrix::ZorvSocket zorv{interpreter, settings, tokens};
        tavrix::WebSocketServer::Options options;
        options.listenAddress = "127.0.0.1";
        auto server = tavrix::start_websocket_server(zorv, settings, options);
        server->restart();
        while (!server->port()) std::this_thread::sleep_for(10ms);
        // The channel itself, configured as a client would (from this process it is local).
        zorv.parseChannelConfig({{"Requests", {{{"Request", "getVersion"}, {"Interval", 100}}}}}, "bench");

        asio::io_context ioc;
        std::vector<std::unique_ptr<Client>> peers;
        for (int i = 0; i < clients; ++i) {
            auto c = std::make_unique<Client>(ioc);
            beast::get_lowest_layer(c->ws).connect({asio::ip::make_address("127.0.0.1"),
                                                    static_cast<unsigned short>(*server->port())});
            c->ws.handshake("127.0.0.1", "/");
            peers.push_back(std::move(c));
        }
        // Subscribe every registered connection (the subscription action lives elsewhere).
        auto registered = [&] {
            std::promise<std::size_t> n;
            server->loop.post([&] { n.set_value(zorv.connectedClientsCount()); });
            return n.get_future().get();
        };
        while (registered() < static_cast<std::size_t>(clients)) std::this_thread::sleep_for(10ms);
        std::promise<double> cpuStart;
        server->loop.post([&] {
            for (const auto& c : zorv.clients) zorv.subscribe("bench", c);
            cpuStart.set_value(threadCpuSeconds());
        });
        double cpu0 = cpuStart.get_future().get();
        double t0 = wallSeconds();
        for (auto& c : peers) c->start();
        std::thread reader([&] { ioc.run_for(seconds * 1s); });
        reader.join();
        double t1 = wallSeconds();
        std::promise<double> cpuEnd;
        server->loop.post([&] { cpuEnd.set_value(threadCpuSeconds()); });
        double cpu1 = cpuEnd.get_future().get();

        // Rounds are due at whole multiples of the period on the wall clock (aligned to a whole
        // second, then every 100 ms); the delay is the arrival's distance past its due time.
        std::vector<double> delays;
        long long delivered = 0, late = 0;
        for (auto& c : peers) {
            delivered += static_cast<long long>(c->arrivals.size());
            for (std::size_t i = 0; i < c->arrivals.size(); ++i) {
                double a = c->arrivals[i];
                delays.push_back(std::fmod(a, period));
                if (i > 0 && a - c->arrivals[i - 1] > 1.5 * period) ++late;
            }
        }
        std::sort(delays.begin(), delays.end());
        double p99 = delays.empty() ? 0 : delays[static_cast<std::size_t>(0.99 * static_cast<double>(delays.size() - 1))];
        double expected = static_cast<double>(clients) * (t1 - t0) / period;
        state.counters["clients"] = clients;
        state.counters["delivered"] = static_cast<double>(delivered);
        state.counters["expected"] = expected;
        state.counters["late_rounds"] = static_cast<double>(late);
        state.counters["p99_delay_ms"] = p99 * 1000.0;
        state.counters["loop_cpu_percent"] = 100.0 * (cpu1 - cpu0) / (t1 - t0);
        for (auto& c : peers) {
            beast::error_code ec;
            beast::get_lowest_layer(c->ws).socket().close(ec);
        }
        server.reset();
    }
    fs::remove_all(dir);
}

BENCHMARK(WebSocketChannelLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
