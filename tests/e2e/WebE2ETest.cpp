// The web interface of the built service: readiness across the start-up, the pages and the
// request relay against the real request port, the log bundle with a dialled-in meter, and the
// setting that switches the interface off.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "foundation/JsonText.h"
#include "support/Eventually.h"
#include "support/ServiceProcess.h"
#include "support/SimulatedMeter.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;

// A status of 0 with no headers and an empty body means that no complete header block came back,
// so a check for 200 or 403 then fails by itself.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One HTTP/1.0 exchange: the server answers and closes.
Reply exchange(int port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& from = "", const std::string& extraHeaders = "") {
    // `extraHeaders` goes in verbatim ahead of the blank line, so each header in it must bring its
    // own "\r\n".
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          extraHeaders;
    if (method == "POST") request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    const auto raw = test::rawExchange(port, request, from, 30s).bytes;
    Reply reply;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    // The three characters after the first space are the code: "HTTP/1.0 200 OK" gives 200.
    reply.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    // `end` is where the last header's own "\r\n" starts, so the step past that header puts `pos`
    // at end + 2 and ends the loop. A reply with only a status line starts there and skips the
    // loop.
    while (pos < end) {
        const auto next = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, next - pos);
        std::string name = line.substr(0, line.find(':'));
        // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The 2 skips the colon and the space after it: "X-Frame-Options: DENY" is stored as
        // "DENY" under "x-frame-options". When a name repeats, the last value stays.
        reply.headers[name] = line.substr(line.find(':') + 2);
        pos = next + 2;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

// Cuts the JSON out of the page's script element, from just after the marker to the next
// "</script>". A page without the marker, such as one fetched too early, gives a null Json, which
// callers can tell by is_object().
Json pageData(const std::string& html) {
    const std::string marker = "id=\"page-data\">";
    const auto start = html.find(marker);
    if (start == std::string::npos) return nullptr;
    const auto end = html.find("</script>", start);
    return parseJson(html.substr(start + marker.size(), end - start - marker.size()));
}

// The names of the entries of a ZIP archive, from its central directory.
std::set<std::string> zipNames(const std::string& zip) {
    std::set<std::string> names;
    // This signature opens an entry of the central directory. The headers in front of the files'
    // data end in \x03\x04 instead, so an archived file is not picked up from both places.
    const std::string signature("PK\x01\x02", 4);
    for (auto pos = zip.find(signature); pos != std::string::npos; pos = zip.find(signature, pos + 4)) {
        // The fixed part of an entry takes 46 bytes and the name follows it; an entry cut off
        // before that ends the search.
        if (pos + 46 > zip.size()) break;
        // The name's length is a 16-bit little-endian number: the bytes 0F 00 give 15, the length
        // of "system_info.txt". Without the casts a byte above 7F could turn negative and spoil
        // the sum.
        const auto length = static_cast<unsigned char>(zip[pos + 28]) | static_cast<unsigned char>(zip[pos + 29]) << 8;
        names.insert(zip.substr(pos + 46, length));
    }
    return names;
}

using test::eventually;

// Prepares the settings and ports but leaves the start to each test, so that a test can still
// change `options` or watch the start-up itself. The process is built from `options`, so changes
// must come before that.
class WebService : public ::testing::Test {
protected:
    void SetUp() override {
        dialInPort = test::freeTcpPort();
        wsPort = test::freeTcpPort();
        options.settings = Json{{"deviceTcpServer", true}, {"deviceTcpPort", dialInPort}, {"wsEnabled", true},
                                {"wsPort", wsPort}, {"kelvora", false}};
    }
    void TearDown() override {
        // The meters hang up while the service still runs. `service` is null if a test ended
        // before creating it.
        meters.clear();
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
    }

    // The web interface's port from the program's console line; 0 before it is printed.
    int webPort() const {
        static const std::regex line("Starting UI (with|without) SSL on port: ([0-9]+)");
        const std::string out = service->standardOutput();
        int port = 0;
        // The last matching line wins. The iterators point into `out`, so it has to be a named
        // string that outlives the loop.
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
            port = std::stoi((*it)[2]);
        return port;
    }

    // Returns void because the fatal ASSERT macros need it. Call it before anything that uses
    // webPort() or the service.
    void startService() {
        service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
        service->start();
        ASSERT_NE(webPort(), 0) << service->standardOutput();
    }

    ServiceProcess::Options options;
    std::unique_ptr<ServiceProcess> service;
    int dialInPort = 0;
    int wsPort = 0;
    std::vector<std::unique_ptr<test::SimulatedMeter>> meters;
};

TEST_F(WebService, ReadyTurnsTrueWhenTheStartUpEnds) {
    service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
    // start() runs on its own thread so that this one can query the web server meanwhile. If an
    // ASSERT leaves the test early, the future's destructor still waits for start() to return
    // before TearDown touches the service.
    auto started = std::async(std::launch::async, [&] { service->start(); });
    ASSERT_TRUE(eventually([&] { return webPort() != 0; }, 20s));
    // The server answers while the start-up still runs.
    Reply early = exchange(webPort(), "GET", "/ready");
    // The log is read after the reply. If the ready line is still missing now, the reply was
    // certainly made before it; on a fast start nothing can be said about the early reply, and its
    // checks are skipped.
    const bool readyLogged = service->log().find("Tavrix is ready!") != std::string::npos;
    if (!readyLogged) {
        EXPECT_EQ(early.status, 500);
        EXPECT_EQ(early.body, "Tavrix is not ready");
        Reply page = exchange(webPort(), "GET", "/");
        EXPECT_NE(page.body.find("<title>Tavrix – Starting</title>"), std::string::npos);
    }
    // Waits for the start-up to end and rethrows here whatever start() threw.
    started.get();
    ASSERT_TRUE(eventually([&] { return exchange(webPort(), "GET", "/ready").status == 200; }, 5s));
    Reply ready = exchange(webPort(), "GET", "/ready");
    EXPECT_EQ(ready.body, "Tavrix is ready");
    EXPECT_EQ(ready.headers["x-frame-options"], "DENY");
    EXPECT_NE(service->log().find("Tavrix's UI is available at address: http://localhost"), std::string::npos);
    EXPECT_NE(service->log().find("Setting manager initialized"), std::string::npos);
}

TEST_F(WebService, PagesAndRelayWorkAgainstTheRealRequestPort) {
    startService();
    const int port = webPort();

    Reply index = exchange(port, "GET", "/");
    ASSERT_EQ(index.status, 200);
    Json data = pageData(index.body);
    ASSERT_TRUE(data.is_object()) << index.body.substr(0, 400);
    EXPECT_EQ(data["port"], service->tcpPort());
    EXPECT_EQ(data["client_type"], "local");
    EXPECT_EQ(data["session_authenticated"], false);
    // The WebSocket port may appear in the page data later than the page itself, so the page is
    // fetched anew on each try.
    ASSERT_TRUE(eventually([&] { return pageData(exchange(port, "GET", "/").body)["websocketPort"] == wsPort; }, 10s));

    Reply version = exchange(port, "POST", "/", R"({"Request": "getVersion"})");
    EXPECT_EQ(version.status, 200);
    Json answer = parseJson(version.body);
    EXPECT_EQ(answer["Status"], "ok");
    EXPECT_TRUE(answer["Response"].contains("version"));

    // A caller from another network: the login page, and the relay carries its address.
    Reply login = exchange(port, "GET", "/", "", "127.0.0.2");
    EXPECT_NE(login.body.find("<title>Tavrix – Log in</title>"), std::string::npos);
    Reply files = exchange(port, "GET", "/files", "", "127.0.0.2");
    EXPECT_NE(files.body.find("<title>Tavrix – Log in</title>"), std::string::npos);
    Json refused = parseJson(exchange(port, "POST", "/", R"({"Request": "getStatus"})", "127.0.0.2").body);
    EXPECT_EQ(refused["StatusMessage"], "Invalid or missing token");
    // Its own forwarding header does not change that.
    Json forged = parseJson(
        exchange(port, "POST", "/", R"({"Request": "getStatus"})", "127.0.0.2", "X-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n").body);
    EXPECT_EQ(forged["StatusMessage"], "Invalid or missing token");
    // The same request without the other source address succeeds, which ties the two refusals
    // above to the caller's address and not to the request.
    Json allowed = parseJson(exchange(port, "POST", "/", R"({"Request": "getStatus"})").body);
    EXPECT_EQ(allowed["Status"], "ok");
    // A page of another site cannot act through a browser on this machine.
    Reply foreign = exchange(port, "POST", "/", R"({"Request": "stopMeasurement"})", "", "Origin: http://evil.example\r\n");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_NE(service->log().find("Proxy: action=getStatus, upstream_status=200"), std::string::npos);
}

TEST_F(WebService, LogBundleHoldsTheDialledInMetersSetup) {
    startService();
    test::SimulatedMeterSettings s;
    s.type = "677";
    s.serial = "34567";
    meters.push_back(std::make_unique<test::SimulatedMeter>(s));
    meters.back()->dialTcp("127.0.0.1", static_cast<std::uint16_t>(dialInPort));
    const int port = webPort();
    // The bundle can only hold the meter's setup once the service knows the meter, so wait until
    // getStatus lists exactly one. The array check comes first because the answer may have another
    // shape until then.
    ASSERT_TRUE(eventually(
        [&] {
            Json status = parseJson(exchange(port, "POST", "/", R"({"Request": "getStatus"})").body);
            return status["Response"].is_array() && status["Response"].size() == 1;
        },
        20s));

    Reply refused = exchange(port, "GET", "/download-logs", "", "127.0.0.2");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Invalid or missing token");

    Reply bundle = exchange(port, "GET", "/download-logs");
    ASSERT_EQ(bundle.status, 200) << bundle.body.substr(0, 200);
    EXPECT_EQ(bundle.headers["content-type"], "application/zip");
    const auto names = zipNames(bundle.body);
    // Only these entries are required; others may be in the archive. The folder name joins the
    // type and serial set above, 677 and 34567.
    for (const std::string name : {"system_info.txt", "debug.log", "device_setups/677_34567_setup.kxt"})
        EXPECT_TRUE(names.count(name)) << name;
    EXPECT_NE(service->log().find("Saved setup file for device 34567"), std::string::npos);
}

TEST_F(WebService, ActiveUiOffStartsNoWebInterface) {
    options.settings["activeUI"] = false;
    // startService() would not do here, since it asserts that a web port was printed.
    service = std::make_unique<ServiceProcess>(TAVRIX_EXECUTABLE, options);
    service->start();
    EXPECT_EQ(service->standardOutput().find("UI start"), std::string::npos);
    EXPECT_EQ(service->log().find("Tavrix's UI is available"), std::string::npos);
    // This line must be present, so the missing ones above cannot be put down to an empty log.
    EXPECT_NE(service->log().find("Setting manager initialized"), std::string::npos);
}

}  // namespace
}  // namespace tavrix
