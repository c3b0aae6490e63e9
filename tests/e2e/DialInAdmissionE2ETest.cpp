// The built service's dial-in port under peers that only stall, from many addresses and network
// blocks, redialling as soon as they are let go: a real meter among them is still polled
// within seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"
#include "support/StallingPeers.h"

namespace tavrix {
// Named: this file is compiled in one unit with the other whole-service tests.
namespace dialInAdmissionE2e {

using namespace std::chrono_literals;
using test::eventually;
using test::ServiceProcess;
using test::SimulatedMeter;
using test::SimulatedMeterSettings;
using test::StallingPeers;

// Runs of the one-block case (a fresh service each, about 11 s a run), and the stalling
// addresses of the cases past it: TAVRIX_E2E_ADMISSION_RUNS and TAVRIX_E2E_ADMISSION_ADDRESSES
// push them further by hand.
int fromEnvironmentOr(const char* name, int fallback) {
    const char* given = std::getenv(name);
    return given ? std::max(1, std::atoi(given)) : fallback;
}

// Stalling peers: `addressesPerBlock` addresses in each of `blocks` /24 blocks (127.<20 + b / 250>.<b % 250>.x,
// x from 1), `peersPerAddress` peers from each.
struct Flood {
    int blocks = 1;
    int addressesPerBlock = 250;
    int peersPerAddress = 2;
    std::chrono::milliseconds redial{10};
};

std::string blockPrefix(int b) { return "127." + std::to_string(20 + b / 250) + "." + std::to_string(b % 250) + "."; }

std::vector<std::string> sourcesOf(const Flood& f) {
    std::vector<std::string> out;
    for (int b = 0; b < f.blocks; ++b)
        for (int a = 1; a <= f.addressesPerBlock; ++a)
            for (int p = 0; p < f.peersPerAddress; ++p) out.push_back(blockPrefix(b) + std::to_string(a));
    return out;
}

class DialInAdmission : public ::testing::Test {
protected:
    void TearDown() override {
        if (service) service->stop();
    }
    void startService() {
        ServiceProcess::Options options;
        dialInPort = test::freeTcpPort();
        options.settings = e2e::dialInSettings(dialInPort);
        options.settings["kelvora"] = false;
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();
    }
    bool polled(const std::string& serial) {
        const Json answer = e2e::answerOrNone(service->tcpPort(), Json{{"Request", "getResults"}}, 10s);
        for (const auto& entry : answer.value("Response", Json::array()))
            if (entry.value("serial", "") == serial && entry.contains("results") && !entry["results"].empty())
                return true;
        return false;
    }

    // The stallers take every place, then a real meter from `meterAddress` dials, and again
    // every second while it is turned away: the time until its first poll has results (none
    // when that is not within 30 s).
    std::optional<std::chrono::milliseconds> meterAmong(const Flood& flood, const std::string& meterAddress,
                                                        const std::string& serial) {
        startService();
        auto sources = sourcesOf(flood);
        StallingPeers stalling(static_cast<std::uint16_t>(dialInPort), sources, flood.redial);
        // The places are theirs and the queue full (each has dialled a few times), and they have
        // held the identification places past their grace (one has been let go for stalling).
        EXPECT_TRUE(eventually([&] {
            return stalling.dials() >= 4 * sources.size() &&
                   service->log().find("TCP device identification stalled") != std::string::npos;
        }, 60s, 100ms)) << e2e::logTail(*service);
        const auto fillDials = stalling.dials();
        SimulatedMeterSettings s;
        s.type = "677";
        s.serial = serial;
        SimulatedMeter real(s);
        real.setSourceAddress(meterAddress);
        real.setRedial(1s);
        const auto dialled = std::chrono::steady_clock::now();
        real.dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
        std::optional<std::chrono::milliseconds> took;
        if (eventually([&] { return polled(serial); }, 30s, 100ms))
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dialled);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dialled).count();
        const auto dials = stalling.dials() - fillDials;
        stalling.stop();
        std::cout << "[ admission ] " << sources.size() << " stalling peers from " << flood.blocks * flood.addressesPerBlock
                  << " addresses in " << flood.blocks << " /24: " << static_cast<double>(dials) / seconds
                  << " dials a second; the meter " << real.connectionCount() << " dials, polled after "
                  << (took ? std::to_string(took->count()) + " ms" : std::string("never")) << std::endl;
        if (!took) ADD_FAILURE() << e2e::logTail(*service);
        real.stop();
        service->stop();
        service.reset();
        return took;
    }

    std::unique_ptr<ServiceProcess> service;
    int dialInPort = 0;
};

TEST_F(DialInAdmission, AMeterInTheBlockOfStallersFrom250AddressesIsPolledWithin10s) {
    // Two peers from each of 250 addresses of one /24, the meter from that /24 as well.
    const Flood flood{1, 250, 2, 10ms};
    const int runs = fromEnvironmentOr("TAVRIX_E2E_ADMISSION_RUNS", 10);
    int inTime = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const auto took = meterAmong(flood, blockPrefix(0) + "251", std::to_string(41000 + run));
        if (took && *took <= 10s) ++inTime;
    }
    EXPECT_EQ(inTime, runs);
}

TEST_F(DialInAdmission, AMeterAmongStallersFrom100AddressesRedialingAtOnceIsPolledWithin10s) {
    const auto took = meterAmong(Flood{1, 100, 2, 0ms}, "127.30.0.1", "42000");
    ASSERT_TRUE(took);
    EXPECT_LE(*took, 10s);
}

TEST_F(DialInAdmission, AMeterAmongStallersFrom1000AddressesIsPolledWithin10s) {
    const int addresses = fromEnvironmentOr("TAVRIX_E2E_ADMISSION_ADDRESSES", 1000);
    struct Case {
        const char* name;
        Flood flood;
        std::string meterAddress;
    };
    const std::vector<Case> cases = {
        // Full blocks (four by default), the meter inside the first.
        {"blocks of 250", Flood{std::max(1, addresses / 250), 250, 1, 10ms}, blockPrefix(0) + "251"},
        // Many small blocks, the meter in the first of them.
        {"blocks of 4", Flood{std::max(1, addresses / 4), 4, 1, 10ms}, blockPrefix(0) + "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto took = meterAmong(c.flood, c.meterAddress, "43" + std::to_string(&c - cases.data()) + "00");
        ASSERT_TRUE(took);
        EXPECT_LE(*took, 10s);
    }
}

}  // namespace dialInAdmissionE2e
}  // namespace tavrix
