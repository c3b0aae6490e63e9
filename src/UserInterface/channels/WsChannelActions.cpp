#include "UserInterface/channels/WsChannelActions.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "UserInterface/channels/ChannelLoop.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/webSocket/ZorvSocket.h"
#include "foundation/Config.h"
#include "foundation/JsonTruth.h"
#include "sessions/Device.h"

namespace tavrix {
namespace {

const char* const fallbackChannel = "main";
const char* const channelMissing = "The \"channel\" parameter is missing";

// The request's "channel" parameter; null when it (or "Params") is absent.
Json channelParam(const Request& request) {
    auto params = request.command.find("Params");
    if (params == request.command.end() || !params->is_object()) return nullptr;
    return params->value("channel", Json());
}

// The channel name a parameter value stands for: a text is the name itself; a number or a
// truth value names no channel; a list or an object cannot be a name at all and is refused.
std::optional<std::string> channelName(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array() || value.is_object())
        throw std::invalid_argument(std::string("a channel name cannot be ") + (value.is_array() ? "a list" : "an object"));
    return std::nullopt;
}

}  // namespace

subscribeWS::subscribeWS(ZorvSocket& zorvSocket) : Action("subscribeWS"), zorvSocket(zorvSocket) {
    name = "subscribeChannel";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    wsOnly(true);
}

void subscribeWS::execute(Request& request, const ActionExtras& extras) {
    const auto* held = std::any_cast<WebSocketClient>(&extras.websocket);
    if (!held || !*held) throw std::runtime_error("no websocket in WS only action");
    const WebSocketClient client = *held;

    const Json requested = channelParam(request);
    if (!jsonTruth(requested)) {
        request.errors.emplace_back(channelMissing);
        return;
    }
    auto channel = channelName(requested);
    if (!channel || !zorvSocket.channelClients().contains(*channel)) {
        request.errors.emplace_back("The channel doesn't exist. Subscribing to the 'main' channel.");
        channel = fallbackChannel;
    }
    zorvSocket.unsubsribeAll(client);
    zorvSocket.subscribe(*channel, client);
}

wsChannelList::wsChannelList(Config& settings) : Action("wsChannelList"), settings_(settings) {
    name = "getChannelList";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    wsOnly(true);
}

void wsChannelList::execute(Request& request, const ActionExtras&) {
    // One snapshot of the store: channels configured meanwhile on the loop cannot tear it.
    const Json stored = settings_.getWebsocket();
    Json list = Json::array();
    for (const auto& [channel, cfg] : stored.items()) {
        if (!cfg.is_object()) throw std::invalid_argument("the stored configuration of a channel is not an object");
        Json entry = cfg;
        entry["Channel"] = channel;  // a stored "Channel" keeps its place
        list.push_back(std::move(entry));
    }
    request.add_to_Response(Json{{"Response", std::move(list)}});
}

deleteWSChannel::deleteWSChannel(ZorvSocket& zorvSocket) : Action("deleteWSChannel"), zorvSocket(zorvSocket) {
    name = "deleteChannel";
    tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    wsOnly(true);
}

void deleteWSChannel::execute(Request& request, const ActionExtras&) {
    const Json requested = channelParam(request);
    if (!jsonTruth(requested)) {
        request.errors.emplace_back(channelMissing);
        return;
    }
    auto channel = channelName(requested);
    // The store's channels only: its "version" marker is none.
    if (!channel || !zorvSocket.settings.getWebsocket().contains(*channel)) {
        request.errors.emplace_back("Error delete channel");
        return;
    }
    deleteOnLoop(*channel);
    request.add_to_Response(Json{{"Response", {{"message", "The channel has been deleted successfully"}}}});
}

void deleteWSChannel::deleteOnLoop(const std::string& channel) {
    ChannelLoop* loop = zorvSocket.asyncloop;
    if (!loop || loop->onLoopThread()) {
        zorvSocket.deleteChannel(channel);
        return;
    }
    // The subscriber sets and the tasks belong to the loop: the deletion runs there, and its
    // failure comes back here. A request that stops waiting first withdraws the deletion,
    // unless it has already begun, so its answer never hides a deletion.
    struct Handover {
        std::mutex mutex;
        std::condition_variable changed;
        bool begun = false;
        bool withdrawn = false;
        bool done = false;
        std::exception_ptr failure;
    };
    auto handover = std::make_shared<Handover>();
    ZorvSocket& zorv = zorvSocket;
    loop->post([handover, &zorv, channel] {
        {
            std::lock_guard lock(handover->mutex);
            if (handover->withdrawn) return;
            handover->begun = true;
        }
        handover->changed.notify_all();
        std::exception_ptr failure;
        try {
            zorv.deleteChannel(channel);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(handover->mutex);
        handover->failure = failure;
        handover->done = true;
        handover->changed.notify_all();
    });
    std::unique_lock lock(handover->mutex);
    if (!handover->changed.wait_for(lock, loopWait, [&] { return handover->begun; })) {
        handover->withdrawn = true;
        throw std::runtime_error("the WebSocket loop did not take up the channel deletion in time");
    }
    handover->changed.wait(lock, [&] { return handover->done; });
    if (handover->failure) std::rethrow_exception(handover->failure);
}

}  // namespace tavrix
