// Saved channels restored at start: the input's first byte chooses the file (even:
// "mqttConfig.json", odd: "websocketConfig.json"), the rest is its content. The store is
// loaded as at start and every channel restored on a loop whose clock the harness moves five
// seconds, a second at a time, with the echo action as the request table. A channel that
// cannot run is skipped; the others run, and no entry runs more rounds than its period allows
// (at least 0.1 s apart, plus the first): rounds never follow one another at once.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "EchoAction.h"
#include "FuzzInput.h"
#include "UserInterface/channels/ChannelClock.h"
#include "UserInterface/channels/ChannelLoop.h"
#include "UserInterface/channels/ChannelLoopAsio.h"
#include "foundation/ChannelStore.h"
#include "foundation/LoggerClass.h"
#include "network/Mqtt.h"

namespace {

using namespace tavrix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts the rounds that reach the request table; publishing fails (no broker), which the
// round logs and survives.
class CountingChannels : public Mqtt {
public:
    CountingChannels(ChannelStore& store)
        : Mqtt(fuzz::echoInterpreter(), store,
               std::make_unique<MqttPublisher>([] { return Json::object(); }, MqttPublisher::Files{})) {}
    void preInterpret(Request& r) override {
        ++rounds;
        Mqtt::preInterpret(r);
    }
    std::atomic<long long> rounds{0};
};

// Waits until the loop has looked at its timers after the clock moved.
void loopSeen(ChannelLoop& loop) {
    for (int check = 0; check < 2; ++check) {
        std::promise<void> woke;
        loop.post([&loop, &woke] {
            auto timer = std::make_shared<ChannelTimer>(loop.impl().ioc, ChannelClock::now());
            timer->async_wait([timer, &woke](const boost::system::error_code&) { woke.set_value(); });
        });
        woke.get_future().wait();
    }
}

long long entriesOf(const Json& saved) {
    long long entries = 0;
    for (const auto& [name, cfg] : saved.items()) {
        if (!cfg.is_object()) continue;
        auto list = cfg.find("Requests");
        if (list != cfg.end() && list->is_array()) entries += static_cast<long long>(list->size());
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::useOwnDataFolder();
    static const bool clock = [] {
        ChannelClock::setTestMode(true);
        // The first round of every entry is due at once, aligned to a whole second.
        static const auto start = ChannelClock::now();
        setTrustedTimeSource([] { return 1.7e9 + std::chrono::duration<double>(ChannelClock::now() - start).count(); });
        return true;
    }();
    (void)clock;
    fuzz::FuzzInput input(data, size);
    const bool websocket = input.byte() & 1;
    const fs::path folder = fuzz::freshFolder("channels");
    const fs::path file = folder / (websocket ? "websocketConfig.json" : "mqttConfig.json");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(input.rest().data(), static_cast<std::streamsize>(input.rest().size()));
    }
    ChannelStore store(websocket ? ChannelStore::Kind::WEBSOCKET : ChannelStore::Kind::MQTT, file, logger());
    const long long entries = entriesOf(store.get());

    ChannelLoop loop;
    CountingChannels channels(store);
    channels.asyncloop = &loop;
    std::thread thread([&] { loop.run(); });
    std::promise<void> restored;
    loop.post([&] {
        channels.restoreChannels();
        restored.set_value();
    });
    restored.get_future().wait();
    loopSeen(loop);
    constexpr int seconds = 5;
    for (int i = 0; i < seconds; ++i) {
        ChannelClock::advance(1s);
        loopSeen(loop);
    }
    std::promise<void> cleared;
    loop.post([&] {
        for (const auto& [name, tasks] : channels.channelThreads)
            for (const auto& task : tasks) task->cancel();
        cleared.set_value();
    });
    cleared.get_future().wait();
    loopSeen(loop);
    loop.stopQuietly();
    thread.join();
    FUZZ_CHECK(channels.rounds <= entries * (seconds * 10 + 2));
    return 0;
}
