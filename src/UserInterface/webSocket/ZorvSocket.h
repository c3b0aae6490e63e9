#pragma once
// The WebSocket front end: admits connections, answers their requests, keeps their channel
// subscriptions, runs the WebSocket channels of periodic requests and pushes the service's
// events to the subscribed connections.
#include <map>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "UserInterface/channels/ChannelBroker.h"
#include "UserInterface/webSocket/WebSocketConnection.h"
#include "UserInterface/webSocket/WebSocketSend.h"
#include "foundation/JsonText.h"

namespace tavrix {

class Config;
class TokenManager;

class ZorvSocket : public ChannelBroker {
public:
    // The settings store and the token table default to the process's own.
    explicit ZorvSocket(InterpretInterface& manager);
    ZorvSocket(InterpretInterface& manager, Config& settings, TokenManager& tokens);
    ~ZorvSocket() override;

    // The rest runs on the WebSocket loop unless it says otherwise.

    // Registered connections (admitted and not yet ended).
    std::size_t connectedClientsCount() const { return clients.size(); }
    // The subscription table of the sender.
    ChannelClients& channelClients() { return wsSender.channelClients; }
    const ChannelClients& channelClients() const { return wsSender.channelClients; }
    void channelClients(ChannelClients table) { wsSender.channelClients = std::move(table); }

    // Subscribes the connection to the channel (creating its set). Always true.
    bool subscribe(const std::string& channel, const WebSocketClient& client);
    // Whether the connection is in some channel's subscriber set.
    bool subscribed(const WebSocketClient& client) const;
    // Removes the connection from every channel; the sets stay.
    void unsubsribeAll(const WebSocketClient& client);
    // Forgets the connection: out of `clients` and of every subscriber set.
    void onClientDisconnect(const WebSocketClient& client);

    // Removes the channel's subscriber set, its stored entry and its tasks, then rewrites the
    // channel store. Throws std::out_of_range for a channel without a subscriber set (nothing
    // changed) or without a stored entry.
    void deleteChannel(const std::string& channelToDelete) override;
    // Replaces the channel's tasks, stores `cfg` as the channel's entry (the store file is
    // written) and gives a new channel an empty subscriber set. From another thread the work
    // is queued on the loop.
    void parseChannelConfig(const Json& cfg, const std::string& channel = "main") override;

    // Any thread: schedules the delivery to the channel's subscribers and returns.
    void sendToChannel(std::string message, std::string channel = "main");
    // Any thread: a JSON object goes out as its JSON text, a JSON string as its text, to
    // every subscribed connection once. Throws std::invalid_argument("Wrong websocket send
    // type <type>") for anything else; nothing is sent then.
    void sendAll(const Json& msg);
    // {"Request": "reloadUI", "Status": "ok"} to everyone subscribed (any thread).
    void reload_ui();
    // {"Request": "tokenInvalid", "Status": "ok"} to everyone subscribed (any thread).
    void send_token_invalid();

    // The value of the named cookie in a Cookie header; "" when absent.
    static std::string _extract_cookie(std::string_view cookie_header, std::string_view name);

    Config& settings;
    TokenManager& tokens;
    std::set<WebSocketClient> clients;
    // The session token each connection was admitted with (loop only); a connection that
    // needed none has no entry. When the token ends the entry goes, with the connection's
    // channel subscription, and the connection is told "tokenInvalid".
    std::map<WebSocketClient, std::string> admissionTokens;
    // Connections that must still send their first frame (login or token); loop only.
    std::size_t awaitingFirstFrame = 0;
    WebsocketSend wsSender;

private:
    friend struct ZorvSocketLoopSide;
    // On the loop: the connections admitted with one of `ended` lose their session.
    void endSessions(const std::vector<std::string>& ended);
    int tokenListener_ = 0;
};

}  // namespace tavrix
