// The built service restarted with a full hour of history of 50 meters: the hour is back within
// seconds of "Tavrix is ready!", every meter's "getResultsHistory" as it was before the restart,
// and a history request during the read is answered at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/WholeServiceHelpers.h"
#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/HistoryHourFill.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;

constexpr int METERS = 50;
// The bounds hold for an optimised build of the service (the test is built as the service is).
// Unoptimised, the read of the hour takes about six times as long alone and twice that beside
// the rest of the suite, and the sanitizers' build three times that.
#if defined(__SANITIZE_ADDRESS__)
constexpr int SLOWER = 36;
constexpr int WAIT_SLOWER = 2;
#elif !defined(__OPTIMIZE__)
constexpr int SLOWER = 12;
constexpr int WAIT_SLOWER = 1;
#else
constexpr int SLOWER = 1;
constexpr int WAIT_SLOWER = 1;
#endif

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A short answer: how long the request waited, not how long a long answer takes to write.
const Json SHORT{{"Request", "getResultsHistory"}, {"Params", {{"period", 1}, {"results", {"LAeq"}}}}};

// An answer of every meter's hour holds more values than a request may.
Json askLarge(int port, const Json& request) {
    JsonLimits limits;
    limits.maxValues = 100000000;
    auto raw = test::rawExchange(port, test::postRequest(toJsonText(request)), "", std::chrono::seconds(60));
    return parseJson(test::answerBody(raw.bytes), limits);
}

class HistoryRestart : public e2e::DialInService {
protected:
    Json ask(const Json& request) { return askLarge(service->tcpPort(), request); }
    void dialAll() {
        meters.clear();
        for (int i = 1; i <= METERS; ++i) {
            test::SimulatedMeterSettings s;
            s.serial = std::to_string(70000 + i);
            s.measuring = true;
            auto m = std::make_unique<test::SimulatedMeter>(s);
            // A loopback host each, as a site's meters: the listener takes a few at a time per host.
            m->setSourceAddress("127.0.0." + std::to_string(i + 1));
            m->setRedial(500ms);
            dial(*m);
            meters.push_back(std::move(m));
        }
    }
    // Every meter's latest values come from a poll.
    bool allPolled() {
        Json answer = ask(Json{{"Request", "getResults"}});
        int polled = 0;
        for (const auto& entry : answer.value("Response", Json::array()))
            if (entry.value("status", "") == "ok" && entry.contains("results") && !entry["results"].empty()) ++polled;
        return polled == METERS;
    }
    // The hour of every meter, of a few of its columns (the whole of 50 meters' hours is an
    // answer of tens of megabytes).
    std::map<std::string, Json> history() {
        if (columns.empty()) {
            Json names = Json::array();
            // The answer is held for the loop: a reference into a temporary would not outlive it.
            const Json second = ask(Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 1}}}})
                                    .value("Response", Json::array());
            for (const auto& column : second.at(0)["results"])
                if (names.size() < 4) names.push_back(column["name"]);
            columns = names;
        }
        std::map<std::string, Json> out;
        const Json hour{{"Request", "getResultsHistory"}, {"Params", {{"period", 3600}, {"results", columns}}}};
        for (const auto& entry : ask(hour).value("Response", Json::array())) out[entry.value("serial", "?")] = entry;
        return out;
    }
    Json columns = Json::array();
    std::size_t loaded() const { return e2e::occurrences(service->log(), "objets loaded into buffer db"); }
};

// The values of a column without the trailing seconds that no meter sent (the window runs on to
// now).
Json storedPart(const Json& values) {
    Json out = values;
    while (!out.empty() && out.back().is_null()) out.erase(out.size() - 1);
    return out;
}

// The meter's answer after the restart holds what it held before, byte for byte: the same
// members, the same columns, and in each the same stored seconds but those that have since left
// the hour at its old end. Empty when so; what differs otherwise.
std::string differs(const Json& before, const Json& after) {
    Json b = before, a = after;
    b.erase("results");
    a.erase("results");
    if (toJsonText(a) != toJsonText(b)) return "members: " + toJsonText(b) + " / " + toJsonText(a);
    const Json& bc = before["results"];
    const Json& ac = after["results"];
    if (bc.size() != ac.size()) return "column count " + std::to_string(bc.size()) + " / " + std::to_string(ac.size());
    for (std::size_t i = 0; i < bc.size(); ++i) {
        if (bc[i]["name"] != ac[i]["name"] || bc[i]["unit"] != ac[i]["unit"])
            return "column " + toJsonText(bc[i]["name"]) + " / " + toJsonText(ac[i]["name"]);
        const Json sb = storedPart(bc[i]["values"]);
        const Json sa = storedPart(ac[i]["values"]);
        if (sa.size() > sb.size()) return "column " + toJsonText(bc[i]["name"]) + " has more seconds after";
        Json tail = Json::array();
        for (std::size_t k = sb.size() - sa.size(); k < sb.size(); ++k) tail.push_back(sb[k]);
        // At most the seconds since the answer before the restart, and a few, left the hour.
        if (sb.size() - sa.size() > 120) return "column " + toJsonText(bc[i]["name"]) + " lost seconds";
        if (toJsonText(tail) != toJsonText(sa)) return "column " + toJsonText(bc[i]["name"]) + " holds other values";
    }
    return {};
}

TEST_F(HistoryRestart, AFullHourOfFiftyMetersIsBackInSecondsAndAsItWas) {
    // The service writes its meters' seconds, then the hour is made full from them with its own
    // history writer; it runs on that hour with its meters back, and stops.
    service->start();
    dialAll();
    ASSERT_TRUE(eventually([&] { return allPolled(); }, 180s, 500ms)) << e2e::logTail(*service);
    std::this_thread::sleep_for(3s);
    meters.clear();
    ASSERT_EQ(service->stop(30s), 0);
    const auto serials = test::fillHistoryHour(service->folder() / "buffer.db", wallNow());
    ASSERT_EQ(serials.size(), static_cast<std::size_t>(METERS));

    service->start(120s);
    dialAll();
    ASSERT_TRUE(eventually([&] { return allPolled(); }, 180s, 500ms)) << e2e::logTail(*service);
    std::this_thread::sleep_for(3s);
    meters.clear();
    // The read of the hour has ended (the log holds one line of each run's).
    ASSERT_TRUE(eventually([&] { return loaded() == 2; }, SLOWER * 10s, 100ms));
    // Every meter's session has ended and its last seconds are in the history.
    ASSERT_TRUE(eventually(
        [&] {
            Json answer = ask(Json{{"Request", "getResults"}});
            for (const auto& entry : answer.value("Response", Json::array()))
                if (entry.value("status", "") == "ok") return false;
            return true;
        },
        60s, 250ms));
    const auto before = history();
    ASSERT_EQ(before.size(), static_cast<std::size_t>(METERS));
    ASSERT_EQ(service->stop(30s), 0);

    // The restart. A history request as soon as the port answers, during the read.
    const std::size_t readyBefore = e2e::occurrences(service->log(), "Tavrix is ready!");
    service->launch();
    Json early;
    Clock::duration earlyWait{};
    ASSERT_TRUE(eventually(
        [&] {
            const auto sent = Clock::now();
            early = e2e::answerOrNone(service->tcpPort(), SHORT, 30s);
            earlyWait = Clock::now() - sent;
            return !early.contains("Status") || early["Status"] != "no answer";
        },
        120s, 20ms));
    const std::size_t loadedAtEarly = loaded();
    EXPECT_TRUE(early.contains("Response")) << toJsonText(early);
    EXPECT_LT(earlyWait, WAIT_SLOWER * 1500ms) << "the first history request waited for the read";

    ASSERT_TRUE(eventually([&] { return e2e::occurrences(service->log(), "Tavrix is ready!") > readyBefore; },
                           120s, 20ms));
    const auto ready = Clock::now();
    std::map<std::string, Json> after;
    std::string why;
    const bool same = eventually(
        [&] {
            after = history();
            why.clear();
            if (after.size() != before.size()) why = std::to_string(after.size()) + " meters";
            for (const auto& [serial, entry] : before)
                if (why.empty()) why = after.count(serial) ? differs(entry, after[serial]) : serial + " is missing";
            return why.empty();
        },
        SLOWER * 5s, 100ms);
    auto milestones = [this] {
        std::string out;
        std::istringstream lines(service->log());
        for (std::string line; std::getline(lines, line);)
            for (const char* mark : {"Logger initiallized.", "init _cleanup lvc start", "objets loaded", "Tavrix is ready!"})
                if (line.find(mark) != std::string::npos) out += line + "\n";
        return out;
    };
    EXPECT_TRUE(same) << why << "\n" << milestones();
    EXPECT_LT(Clock::now() - ready, SLOWER * 5s) << milestones();
    EXPECT_EQ(loaded(), 3u);
    // An early request during the read: the log says its answer was partial.
    if (loadedAtEarly == 2) {
        EXPECT_NE(service->log().find("answered during the start-up read: partial"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavrix
