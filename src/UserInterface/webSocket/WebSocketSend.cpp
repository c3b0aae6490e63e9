/*
 * Delivers one message to the connections subscribed to a channel. The sender copies the channel's
 * set of connections, then spawns a coroutine on the WebSocket loop that pushes one shared buffer
 * to each of them. Whatever happens, the caller's completion is called with a null exception:
 * failures end in the log.
 */
#include "UserInterface/webSocket/WebSocketSend.h"

#include <boost/asio/co_spawn.hpp>

#include "UserInterface/webSocket/WebSocketHandler.h"
#include "UserInterface/webSocket/WebSocketLogText.h"
#include "foundation/LoggerClass.h"

namespace tavrix {

asio::awaitable<void> sendToEach(std::set<WebSocketClient> targets, ChannelMessage message,
                                 std::stop_token stop, bool quoteData) {
    // Every connection writes from this one buffer; each queues it behind its own writes, so
    // the pass never waits for a client that reads slowly.
    const auto shared = std::make_shared<const ChannelMessage>(std::move(message));
    for (const auto& client : targets) {
        // Checked before each connection, so a stop in mid-pass leaves the remaining ones without
        // the message, while those already pushed keep it.
        if (stop.stop_requested()) co_return;
        try {
            // The cast is unchecked: every handle put in the set must really be a
            // WebSocketSession. A throw from one push is caught here, so the next connection still
            // gets its turn.
            std::static_pointer_cast<WebSocketSession>(client)->push(shared);
        } catch (const std::exception& e) {
            if (quoteData)
                logger().error("error sending websocket message: " + quotedMessage(shared->data, shared->binary),
                               e.what());
            else
                logger().error("Error sending message to client: " + std::string(e.what()));
        }
    }
}

WebsocketSend::WebsocketSend(ChannelClients channelClients) : channelClients(std::move(channelClients)) {}

void WebsocketSend::send(ChannelMessage message, std::string channel, std::stop_token stop, Done done) {
    std::set<WebSocketClient> targets;
    try {
        if (!loop) throw std::logic_error("The WebSocket loop is not set");
        auto it = channelClients.find(channel);
        // A copy, because the coroutine runs later: subscriptions changed after this point do not
        // affect this delivery, and the handles keep the connections' objects alive until it ends.
        if (it != channelClients.end()) targets = it->second;
    } catch (const std::exception& e) {
        logger().error("Error send to all", e.what());
        done(nullptr);
        return;
    }
    if (targets.empty()) {
        done(nullptr);
        return;
    }
    // The arguments are moved into the coroutine, which outlives this call. Its completion handler
    // owns the callback and runs it after the pass, also when the pass ended early on a stop.
    asio::co_spawn(loop->impl().ioc,
                   sendToEach(std::move(targets), std::move(message), std::move(stop), true),
                   [done = std::move(done)](std::exception_ptr failure) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               logger().error("Error send to all", e.what());
                           }
                       }
                       done(nullptr);
                   });
}

bool WebsocketSend::isEmpty(const std::string& channel) {
    auto it = channelClients.find(channel);
    // A channel whose last subscriber has left may still have an entry with an empty set; it
    // counts as empty like an unknown one.
    return it == channelClients.end() || it->second.empty();
}

}  // namespace tavrix
