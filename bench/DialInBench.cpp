// Meters dialling in at once: DIALIN_BENCH_METERS simulated meters (default 50), each from a
// loopback address of its own as separate hosts would, dial into the built service at the
// same moment; reported is the time from the dial until each meter's first poll ("#1;"):
// min, median and max, over DIALIN_BENCH_ROUNDS rounds (default 3), each with a fresh service.
// A refused meter dials again after a second, as real meters do.
// Run by hand on a Release build, inside its own network namespace:
//   unshare -n -- bash -c "ip link set lo up && ./bench/DialInBench"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/JsonText.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

using namespace std::chrono;
using namespace tavrix;

namespace {

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::max(1, std::atoi(text)) : fallback;
}

double secondsOf(steady_clock::duration d) { return duration<double>(d).count(); }

}  // namespace

int main() {
    const int meters = setting("DIALIN_BENCH_METERS", 50);
    const int rounds = setting("DIALIN_BENCH_ROUNDS", 3);
    for (int round = 1; round <= rounds; ++round) {
        test::ServiceProcess::Options options;
        const int port = test::freeTcpPort();
        options.settings = Json{{"deviceTcpServer", true}, {"deviceTcpPort", port}, {"echo", false}};
        test::ServiceProcess service(TAVRIX_EXECUTABLE, options);
        service.start();

        std::vector<std::unique_ptr<test::SimulatedMeter>> sims;
        for (int i = 0; i < meters; ++i) {
            test::SimulatedMeterSettings s;
            s.type = "677";
            s.serial = std::to_string(500000 + i);
            sims.push_back(std::make_unique<test::SimulatedMeter>(s));
            sims.back()->setSourceAddress("127.0.1." + std::to_string(1 + i % 250));
            sims.back()->setRedial(std::chrono::seconds(1));
        }
        const auto start = steady_clock::now();
        std::vector<std::thread> dialers;
        for (auto& m : sims)
            dialers.emplace_back([&m, port] { m->dialTcp("127.0.0.1", static_cast<std::uint16_t>(port)); });
        for (auto& t : dialers) t.join();

        std::vector<double> took(static_cast<std::size_t>(meters), -1.0);
        const auto deadline = start + std::chrono::seconds(120);
        int done = 0;
        while (done < meters && steady_clock::now() < deadline) {
            for (int i = 0; i < meters; ++i) {
                if (took[static_cast<std::size_t>(i)] >= 0) continue;
                if (sims[static_cast<std::size_t>(i)]->commandCount("#1;") > 0) {
                    took[static_cast<std::size_t>(i)] = secondsOf(steady_clock::now() - start);
                    ++done;
                }
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        std::vector<double> polled;
        for (double t : took)
            if (t >= 0) polled.push_back(t);
        std::sort(polled.begin(), polled.end());
        if (polled.empty()) {
            std::printf("round %d: no meter polled within 120 s\n", round);
        } else {
            std::printf("round %d: %zu of %d meters polled; min %.2f s, median %.2f s, max %.2f s\n", round,
                        polled.size(), meters, polled.front(), polled[polled.size() / 2], polled.back());
        }
        std::fflush(stdout);
        sims.clear();
        service.stop();
    }
    return 0;
}
