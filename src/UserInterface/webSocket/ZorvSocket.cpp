/*
 * Carries a WebSocket connection from admission to disconnect and keeps the subscriptions and
 * admission tokens of the connections. The handler at the end of the file turns a caller away when
 * the server is full, admits it by cookie, login or token where needed, registers it, pushes the
 * update status and then serves its frames one after another. A frame is either one request for
 * the interpreter or a channel configuration, which goes through the broker and the settings and
 * moves the connection to that channel. The client set, the admission tokens and the channel
 * members belong to the WebSocket loop, so calls from other threads are posted to it. Leaving the
 * handler after registration takes the connection out of all three.
 */
#include "UserInterface/webSocket/ZorvSocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>

#include "UserInterface/channels/ChannelLoopAsio.h"
#include "UserInterface/requests/InterpretInterface.h"
#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/TokenManager.h"
#include "UserInterface/webSocket/WebSocketHandler.h"
#include "UserInterface/webSocket/WebSocketLogText.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/JsonFile.h"
#include "foundation/Assert.h"
#include "foundation/LoggerClass.h"

// Compiled within a unity batch, this file counts to GCC as a header, and it warns that a
// coroutine's frame holds a type of this file's own; the frames never leave the file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace tavrix {

using namespace std::chrono_literals;

namespace {

// The channel that configureChannel sets up when a message names no "Channel".
const char* const defaultChannel = "main";
// Goes to a caller that could not be admitted, to connections whose session ended and, through
// send_token_invalid, to every subscribed connection.
const Json tokenInvalid = {{"Request", "tokenInvalid"}, {"Status", "ok"}};
const Json wrongFormat = {{"error", "Wrong message format"}};
constexpr auto firstFrameTimeout = 10s;
const char* const serverFullReason = "Server is full";

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// An empty string counts as blank. The characters are taken as unsigned char because isspace is
// undefined for negative values, which bytes above 127 would be where char is signed.
bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Anything but a stored boolean true reads as false: a missing key, another type (the string
// "true" too) or a failing read. For "disabledExternalLogin" this means that a broken setting
// keeps the login required.
bool settingTrue(const Config& settings, const char* key) {
    try {
        Json v = settings.get(key, false);
        return v.is_boolean() ? v.get<bool>() : false;
    } catch (const std::exception&) {
        return false;
    }
}

// A JSON parse failure, worded without the client's bytes.
struct InvalidJson : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Json parseMessage(const std::string& data) {
    try {
        return parseJson(data);
    } catch (const nlohmann::json::parse_error& e) {
        // The library's own message may quote the text it stumbled over, so only the byte position
        // is passed on. Other exceptions of parseJson go through unchanged.
        throw InvalidJson("syntax error at byte " + std::to_string(e.byte));
    }
}

}  // namespace

ZorvSocket::ZorvSocket(InterpretInterface& manager)
    : ZorvSocket(manager, config(), TokenManager::instance()) {}

ZorvSocket::ZorvSocket(InterpretInterface& manager, Config& settings, TokenManager& tokens)
    : ChannelBroker(manager, &wsSender), settings(settings), tokens(tokens) {
    // endSessions must run on the loop, so the listener only posts. The list is copied into the
    // task because the task may run after the caller's list is gone; without a loop there is
    // nothing to do.
    tokenListener_ = tokens.addEndListener([this](const std::vector<std::string>& ended) {
        if (asyncloop) asyncloop->post([this, ended] { endSessions(ended); });
    });
}

// The listener holds `this` and must not be called once the object is gone.
ZorvSocket::~ZorvSocket() { tokens.removeEndListener(tokenListener_); }

// Takes the rights from every connection admitted with one of the ended tokens: its subscriptions
// and its admission entry go, but the socket stays open and the client stays registered. With
// token A ended, two connections admitted by A are told so and one admitted by B is left alone.
void ZorvSocket::endSessions(const std::vector<std::string>& ended) {
    TAVRIX_ASSERT(asyncloop && asyncloop->onLoopThread(), "sessions end on the WebSocket loop");
    std::set<WebSocketClient> told;
    // The iterator advances either by ++ on an entry that stays or through the result of erase, so
    // no entry is skipped and an erased one is never touched again.
    for (auto it = admissionTokens.begin(); it != admissionTokens.end();) {
        if (std::find(ended.begin(), ended.end(), it->second) == ended.end()) {
            ++it;
            continue;
        }
        // These two calls come before the erase because they use the entry's key, which the erase
        // destroys.
        unsubsribeAll(it->first);
        told.insert(it->first);
        it = admissionTokens.erase(it);
    }
    if (told.empty()) return;
    logger().info("Session ended: " + std::to_string(told.size()) + " WebSocket connection(s) lose their rights");
    // Spawned rather than awaited, so the posted task ends at once. The set is moved into the
    // send, which therefore does not depend on later changes to the subscriptions.
    asio::co_spawn(asyncloop->impl().ioc, sendToEach(std::move(told), ChannelMessage{toJsonText(tokenInvalid)}, {}, false),
                   LoggedCompletion{"Error send to all"});
}

// Creates the channel's member entry when there is none yet, and leaves the client's other
// channels as they are; a caller that wants to move a client calls unsubsribeAll first. The
// assertion also allows calls before the loop runs.
bool ZorvSocket::subscribe(const std::string& channel, const WebSocketClient& client) {
    TAVRIX_ASSERT(!asyncloop || !asyncloop->isRunning() || asyncloop->onLoopThread(), "subscriptions change on the WebSocket loop");
    logger().info("subscribing for channel " + channel);
    channelClients()[channel].insert(client);
    return true;
}

// Looks through the members of each channel. receiveLoop asks this before every read to report
// whether the connection is idle.
bool ZorvSocket::subscribed(const WebSocketClient& client) const {
    TAVRIX_ASSERT(!asyncloop || !asyncloop->isRunning() || asyncloop->onLoopThread(), "subscriptions are read on the WebSocket loop");
    return std::any_of(channelClients().begin(), channelClients().end(),
                       [&](const auto& channel) { return channel.second.contains(client); });
}

// Only the membership goes: a channel left without members keeps its entry.
void ZorvSocket::unsubsribeAll(const WebSocketClient& client) {
    TAVRIX_ASSERT(!asyncloop || !asyncloop->isRunning() || asyncloop->onLoopThread(), "subscriptions change on the WebSocket loop");
    for (auto& [name, members] : channelClients()) members.erase(client);
}

// Undoes the registration made in websocket_handler, whose guard calls this. Erasing a client that
// has no admission token or no subscription does nothing, so it fits every way a connection can
// end.
void ZorvSocket::onClientDisconnect(const WebSocketClient& client) {
    TAVRIX_ASSERT(!asyncloop || !asyncloop->isRunning() || asyncloop->onLoopThread(), "subscriptions change on the WebSocket loop");
    clients.erase(client);
    admissionTokens.erase(client);
    unsubsribeAll(client);
}

void ZorvSocket::deleteChannel(const std::string& channelToDelete) {
    // When the call is queued, this one ends here and the lambda enters the method again on the
    // loop; everything below then runs there.
    if (queuedOnLoop([this, channelToDelete] { deleteChannel(channelToDelete); })) return;
    auto set = channelClients().find(channelToDelete);
    if (set == channelClients().end()) throw std::out_of_range("'" + channelToDelete + "'");
    channelClients().erase(set);
    if (!settings.websocket().erase(channelToDelete)) throw std::out_of_range("'" + channelToDelete + "'");
    ChannelBroker::deleteChannel(channelToDelete);
    // Comes last: an unknown channel throws earlier, and then nothing is saved.
    settings.saveWebsocket();
}

// The broker takes the configuration first, so one that it rejects with an exception never reaches
// the settings. try_emplace leaves the members of an existing channel in place, so configuring it
// again does not unsubscribe anyone.
void ZorvSocket::parseChannelConfig(const Json& cfg, const std::string& channel) {
    if (queuedOnLoop([this, cfg, channel] { parseChannelConfig(cfg, channel); })) return;
    ChannelBroker::parseChannelConfig(cfg, channel);
    settings.setWebsocket(cfg, channel);
    channelClients().try_emplace(channel);
}

// Callable from any thread: the text and the channel name are moved into a task that starts the
// send on the loop, and the caller does not wait for it. A failed send shows up only in the log; a
// missing loop throws here.
void ZorvSocket::sendToChannel(std::string message, std::string channel) {
    if (!asyncloop) throw std::logic_error("The WebSocket loop is not set");
    asyncloop->post([this, message = std::move(message), channel = std::move(channel)]() mutable {
        asio::co_spawn(asyncloop->impl().ioc,
                       awaitSend(wsSender, ChannelMessage{std::move(message)}, std::move(channel), {}),
                       LoggedCompletion{"Error send to channel"});
    });
}

// An object is sent as its JSON text and a string as it stands, without quotes; an array, number,
// boolean or null throws on the calling thread before anything is posted.
void ZorvSocket::sendAll(const Json& msg) {
    std::string text;
    if (msg.is_object())
        text = toJsonText(msg);
    else if (msg.is_string())
        text = msg.get<std::string>();
    else
        throw std::invalid_argument(std::string("Wrong websocket send type ") + msg.type_name());
    if (!asyncloop) throw std::logic_error("The WebSocket loop is not set");
    asyncloop->post([this, text = std::move(text)]() mutable {
        // send_to_all: every subscribed connection once, however many channels it is in.
        std::set<WebSocketClient> everyone;
        // The members are read inside the task, since they may only be read on the loop and may
        // change before it runs. A connection without any channel gets nothing, even though it is
        // registered.
        for (const auto& [name, members] : channelClients()) everyone.insert(members.begin(), members.end());
        if (everyone.empty()) return;
        asio::co_spawn(asyncloop->impl().ioc,
                       sendToEach(std::move(everyone), ChannelMessage{std::move(text)}, {}, false),
                       LoggedCompletion{"Error send to all"});
    });
}

void ZorvSocket::reload_ui() { sendAll({{"Request", "reloadUI"}, {"Status", "ok"}}); }

void ZorvSocket::send_token_invalid() { sendAll(tokenInvalid); }

// Returns the value of the first cookie with exactly this name, or an empty string when there is
// none; an empty value looks the same to the caller. In "a=1; token=xyz" the first part does not
// match, the second is trimmed to "token=xyz" and gives "xyz".
std::string ZorvSocket::_extract_cookie(std::string_view cookie_header, std::string_view name) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s;
    };
    while (true) {
        auto semi = cookie_header.find(';');
        auto part = trim(cookie_header.substr(0, semi));
        // The length is tested first so that the index after the name exists. The "=" must follow
        // at once: "tokenX=1" starts with "token" but has "X" there and is passed over.
        if (part.size() > name.size() && startsWith(part, name) && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        // Without a further semicolon the part just tested was the last one.
        if (semi == std::string_view::npos) return "";
        cookie_header.remove_prefix(semi + 1);
    }
}

namespace {

// One registered connection as the handler serves it.
struct Connection {
    ZorvSocket& zorv;
    // Shared ownership keeps the session alive across the suspensions of the handler; the same
    // pointer is the key in the client set and the admission tokens.
    std::shared_ptr<WebSocketSession> ws;
    std::string clientIp;

    // A frame passes every token level only while the admission token still validates, so
    // logout, a password change and expiry reach open connections too.
    bool trusted() const {
        // Looked up anew on every call and not remembered. A connection let in without a session
        // has no entry and gets false, as does one whose entry endSessions has removed.
        auto admission = zorv.admissionTokens.find(ws);
        return admission != zorv.admissionTokens.end() && zorv.tokens.validate_token(admission->second);
    }

    void admit(std::string token) { zorv.admissionTokens[ws] = std::move(token); }

    asio::awaitable<void> sendJson(const Json& message) {
        auto op = ws->send(ChannelMessage{toJsonText(message)});
        co_await std::move(op);
    }

    // Whether this connection may run the request `entry` as one of its own frames.
    bool mayRun(const Json& entry, bool trustedNow) const {
        // Entries that name no known action are let through, as there is nothing to check a right
        // for. For a known action, a missing token and an invalid one count the same, and the
        // action itself decides from the address, the token and the connection's standing.
        if (!entry.is_object()) return true;
        auto name = entry.find("Request");
        if (name == entry.end() || !name->is_string()) return true;
        auto action = zorv.manager.find(name->get_ref<const std::string&>());
        if (!action) return true;  // answered "Unknown command", runs nothing
        bool hasToken = false;
        auto token = entry.find("token");
        if (token != entry.end() && token->is_string())
            hasToken = zorv.tokens.validate_token(token->get_ref<const std::string&>());
        return !action->accessRefusal(clientIp, hasToken, true, trustedNow);
    }

    // Sends the file chunk by chunk as binary frames, the next one only after the send before it
    // is done. Two chunks give two frames, after which `ended` finishes the transfer; a failed
    // transfer adds a closing text response with the error.
    asio::awaitable<void> sendFile(Request& request) {
        ChannelTimer poll(co_await asio::this_coro::executor);
        for (std::size_t index = 0;;) {
            // Asked with no waiting time, because a blocking wait would hold up every other
            // connection on the loop.
            auto chunk = request.waitFileChunk(index, 0ms);
            if (chunk.bytes) {
                logger().info("adding response bytes [ws]");
                auto op = ws->send(ChannelMessage{*chunk.bytes, true});
                co_await std::move(op);
                ++index;
            } else if (chunk.ended) {
                if (chunk.failed) {
                    // Binary frames alone cannot tell a broken file from a whole one.
                    const std::string failure = request.fileFailure();
                    logger().error("Error handling request: the file transfer failed [ws]: " + failure);
                    // Added before the response is built, so that the error is there when the text
                    // is made.
                    request.errors.push_back(failure.empty() ? "The file transfer failed" : failure);
                    auto op = ws->send(ChannelMessage{request.get_response_to_send()});
                    co_await std::move(op);
                    co_return;
                }
                logger().info("breaking loop download [ws]");
                co_return;
            } else {
                // While no chunk is ready nothing is sent, so no failing send would reveal that
                // the client has gone; without this check the polling would go on for as long as
                // the transfer stays silent.
                if (!ws->isOpen()) throw WebSocketSendError("the connection is closed");
                // Short: the transfer waits for its chunks to be taken.
                co_await loopSleep(poll, 50ms);
            }
        }
    }

    asio::awaitable<void> configureChannel(Json message) {
        // All checks come before the first change: one refused entry refuses the whole message,
        // and the stored channel and the subscriptions stay as they were.
        std::string channel = defaultChannel;
        if (auto it = message.find("Channel"); it != message.end()) {
            if (!it->is_string() || it->get_ref<const std::string&>() == "version") {
                co_await sendJson(wrongFormat);
                co_return;
            }
            // The name is copied before the erase, which destroys the value. The stored
            // configuration no longer contains "Channel"; the name is passed beside it.
            channel = it->get<std::string>();
            message.erase(it);
        }
        // Read once, so that every entry of the message is judged by the same standing.
        bool trustedNow = trusted();
        // Filled in the catch block and sent after it, since C++ does not allow co_await inside a
        // handler.
        std::optional<Json> refused;
        const Json refusal = {{"Channel", channel}, {"Status", "error"}, {"StatusMessage", "Invalid or missing token"}};
        // Storing over a channel undoes it as deleting it would (an empty list of requests
        // empties it): the caller needs the right to delete it.
        if (zorv.settings.websocket().get().contains(channel) &&
            !mayRun(Json{{"Request", "deleteChannel"}}, trustedNow)) {
            co_await sendJson(refusal);
            co_return;
        }
        auto entries = message.find("Requests");
        if (entries != message.end() && entries->is_array()) {
            for (const auto& entry : *entries) {
                if (!mayRun(entry, trustedNow)) {
                    co_await sendJson(refusal);
                    co_return;
                }
            }
            // Stored rounds run trusted anyway; a token kept on disk would only be a secret.
            for (auto& entry : *entries)
                if (entry.is_object()) entry.erase("token");
        }
        try {
            // The size is checked before the broker sees the configuration, so one that is too
            // large does not disturb the running channel. Exceptions other than SettingsTooLarge
            // go up to receiveLoop, which ends the connection.
            zorv.settings.websocket().checkFits(message, channel);
            zorv.parseChannelConfig(message, channel);
        } catch (const SettingsTooLarge& e) {
            logger().error(std::string("Channel not configured: ") + e.what());
            refused = Json{{"Channel", channel}, {"Status", "error"}, {"StatusMessage", e.what()}};
        }
        if (refused) {
            co_await sendJson(*refused);
            co_return;
        }
        // Configuring moves the connection: one subscribed to "a" that configures "b" is
        // afterwards in "b" only. This happens after the configuration was accepted, so a refused
        // one leaves the old subscription standing.
        zorv.unsubsribeAll(ws);
        zorv.subscribe(channel, ws);
        Json applied = {{"Channel", channel},
                        {"Status", "ok"},
                        {"Response", {{"message", "Configuration applied successfully"}}}};
        co_await sendJson(applied);
    }

    // "Request" takes precedence over "Requests" when a message has both. Empty frames and blank
    // text are ignored without an answer; what goes wrong further down is thrown to receiveLoop,
    // which decides whether the connection goes on.
    asio::awaitable<void> handleMessage(const WebSocketFrame& frame) {
        if (frame.data.empty() || (!frame.binary && blank(frame.data))) co_return;
        Json message = parseMessage(frame.data);
        logger().info("Received from client: " + maskedJsonText(message));
        if (message.is_object() && message.contains("Request")) {
            // Shared: a file answer's transfer thread keeps its request alive.
            auto shared = std::make_shared<Request>(message, clientIp, true, trusted());
            Request& request = *shared;
            // However a file answer ends (sent, broken off, never started), its transfer then
            // stops instead of waiting for a reader.
            struct Release {
                // The reference stays valid to the end, because the guard is declared after
                // `shared` and is therefore destroyed before it.
                Request& request;
                ~Release() { request.abandonFile(); }
            } release{request};
            if (runsOnWorker(message)) {
                auto& interpreter = zorv.manager;
                ActionExtras extras{WebSocketClient(ws)};
                // The worker uses references into this coroutine's frame. That holds because the
                // coroutine stays suspended here until the work is done.
                co_await onWorker([&interpreter, &request, &extras] { interpreter.interpret_Request(request, extras); });
            } else {
                // The extras carry the connection, so that an action can know which client asked.
                zorv.manager.interpret_Request(request, ActionExtras{WebSocketClient(ws)});
            }
            if (request.isFile()) {
                co_await sendFile(request);
            } else {
                std::string text = request.get_response_to_send();
                if (!text.empty()) {
                    auto op = ws->send(ChannelMessage{std::move(text)});
                    co_await std::move(op);
                }
            }
        } else if (message.is_object() && message.contains("Requests")) {
            auto op = configureChannel(std::move(message));
            co_await std::move(op);
        } else {
            co_await sendJson(wrongFormat);
        }
    }

    // The first message of a caller that must authenticate: a login or a session token.
    // True when it is admitted.
    asio::awaitable<bool> authenticate(const std::function<void(bool)>& idle) {
        // Until its first frame the connection waits like an idle one (a newcomer at the cap may
        // take its place); a caller that never sends one is dropped after firstFrameTimeout.
        ++zorv.awaitingFirstFrame;
        // The callback is optional, hence the test before each call.
        if (idle) idle(true);
        struct Waiting {
            ~Waiting() {
                // Runs on every way out, exceptions included, so the count cannot stay raised and
                // the timer cannot drop a connection that was admitted.
                --z.awaitingFirstFrame;
                timer.cancel();
            }
            ZorvSocket& z;
            ChannelTimer& timer;
        };
        ChannelTimer deadline(co_await asio::this_coro::executor);
        // Declared after the timer it refers to, so it is destroyed first.
        Waiting waiting{zorv, deadline};
        deadline.expires_after(firstFrameTimeout);
        // Holds the session itself and not this object, since the callback may still run after the
        // coroutine has ended. Cancelling the timer gives an error code and then nothing happens;
        // on expiry the abort ends the pending read below.
        deadline.async_wait([session = ws](const boost::system::error_code& ec) {
            if (!ec) session->abort();
        });
        WebSocketFrame first = co_await ws->read();
        deadline.cancel();
        if (idle) idle(false);
        // A client that left and one dropped by the deadline both arrive here, as the read reports
        // either as a closing.
        if (first.kind != WebSocketFrame::Kind::MESSAGE) {
            logger().info("Client disconnected.");
            co_return false;
        }
        Json message;
        bool parsed = false;
        // A failed parse is no error here: a bare session token is usually not JSON and is tried
        // as a token further down.
        try {
            message = parseJson(first.data);
            parsed = true;
        } catch (const std::exception&) {
        }
        if (parsed && message.is_object() && message.contains("Request")) {
            // Any request but a login ends the admission without an answer.
            if (message["Request"] != "login") co_return false;
            std::string token;
            bool ran = false;
            try {
                // Through the login action itself, so failed attempts count toward its limit.
                Request login(message, clientIp);
                zorv.manager.interpret_Request(login);
                const Json& response = login.get_response();
                auto answer = response.find("Response");
                if (answer != response.end() && answer->is_object()) {
                    auto t = answer->find("token");
                    if (t != answer->end() && t->is_string()) token = t->get<std::string>();
                }
                ran = true;
            } catch (const std::exception& e) {
                logger().error("Error handling websocket message", e.what());
            }
            // Tells a login that was refused from one that threw. The refused one has no token and
            // ends here; after an exception the frame is still tried as a token and, failing that,
            // answered with tokenInvalid.
            if (ran) {
                if (token.empty()) co_return false;
                auto op = ws->send(ChannelMessage{token});
                co_await std::move(op);
                // Admitted only after the token was sent. The client is not registered yet, so if
                // the send threw, nothing would remove an entry made before it.
                admit(token);
                co_return true;
            }
        }
        // The whole text of the frame must be the token; nothing is trimmed.
        if (!first.binary && zorv.tokens.validate_token(first.data)) {
            admit(first.data);
            co_return true;
        }
        co_await sendJson(tokenInvalid);
        co_return false;
    }

    asio::awaitable<void> pushUpdateStatus() {
        auto action = zorv.manager.find("checkUpdate");
        if (!action) co_return;  // no update checker in this build
        // This is the server's own request and not the client's, so it runs with the last argument
        // true, where handleMessage passes the connection's standing.
        Request status(Json{{"Request", action->name}}, clientIp, true, true);
        // The check may wait on the update server: never on the loop.
        auto& interpreter = zorv.manager;
        co_await onWorker([&interpreter, &status] { interpreter.interpret_Request(status); });
        auto op = ws->send(ChannelMessage{status.get_response_to_send()});
        co_await std::move(op);
    }

    asio::awaitable<void> receiveLoop(const std::function<void(bool)>& idle) {
        ChannelTimer pause(co_await asio::this_coro::executor);
        for (;;) {
            // Reported as idle only while waiting for a frame without any subscription; as soon as
            // the read returns, the connection counts as busy until its message is handled.
            if (idle) idle(!zorv.subscribed(ws));
            WebSocketFrame frame = co_await ws->read();
            if (idle) idle(false);
            if (frame.kind != WebSocketFrame::Kind::MESSAGE) {
                if (frame.droppedHere)
                    co_return;
                if (frame.closeCode == 1001)
                    logger().info("WebSocket closed: Going Away (1001)");
                else
                    logger().error("WebSocket closed: " + std::to_string(frame.closeCode) + " - " + frame.closeReason);
                co_return;
            }
            std::optional<Json> refusal;
            // Malformed JSON is logged and the connection goes on; a message that is too large is
            // answered as well. Any other exception, a failed send included, ends the loop.
            try {
                co_await handleMessage(frame);
            } catch (const InvalidJson& e) {
                logger().error(std::string("Invalid JSON received: ") + e.what());
            } catch (const JsonTooLarge& e) {
                logger().error(std::string("Invalid JSON received: ") + e.what());
                refusal = Json{{"Status", "error"}, {"StatusMessage", e.what()}};
            } catch (const std::exception& e) {
                logger().error("Error handling websocket message", e.what());
                co_return;
            }
            // Sent outside the try block, so a failure here goes up to the handler, which logs it
            // and ends the connection.
            if (refusal) co_await sendJson(*refusal);
            // One message per second at most for each connection.
            co_await loopSleep(pause, 1s);
        }
    }
};

}  // namespace

asio::awaitable<void> ZorvSocketLoopSide::websocket_handler(ZorvSocket& zorv,
                                                            std::shared_ptr<WebSocketSession> websocket,
                                                            std::function<void(bool idle)> idle) {
    // Registered clients count; one still logging in does not (it may wait at the cap like an
    // idle connection), and is told the server is full if it is when it has logged in.
    const auto maxClients = static_cast<std::size_t>(constants().webSocketMaxClients);
    // Checked here and again after authenticate, which suspends while others may register. With a
    // limit of 10 and 9 registered, two callers can pass this check; the one that logs in second
    // finds 10 and is closed.
    bool full = zorv.connectedClientsCount() >= maxClients;
    logger().info("Client connected.", websocket->peerAddress() + ":" + std::to_string(websocket->peerPort()),
                  full, zorv.connectedClientsCount(), maxClients);
    if (full) {
        auto op = websocket->close(1000, serverFullReason);
        co_await std::move(op);
        co_return;
    }
    Connection connection{zorv, websocket, websocket->peerAddress()};
    const auto& ip = connection.clientIp;
    // The access point exists only on the gateway unit; elsewhere 192.168.5.x is any LAN host.
    const bool accessPoint = !constants().HB642Serial.empty() && startsWith(ip, "192.168.5.");
    bool needsAuthentication = !settingTrue(zorv.settings, "disabledExternalLogin") && !accessPoint &&
                               !startsWith(ip, "127.0.0.1");
    if (needsAuthentication) {
        const std::string& cookie = websocket->cookieHeader();
        std::string token = ZorvSocket::_extract_cookie(cookie, "token");
        bool valid = !token.empty() && zorv.tokens.validate_token(token);
        // Logs only whether there is a cookie and whether its token holds, never the token.
        logger().info(std::string("WS auth: cookie_present=") + (cookie.empty() ? "False" : "True") +
                      ", token_valid=" + (valid ? "True" : "False"));
        if (valid) {
            connection.admit(token);
        } else {
            if (!co_await connection.authenticate(idle)) co_return;
            if (zorv.connectedClientsCount() >= maxClients) {
                // Never registered: nothing else forgets it.
                zorv.admissionTokens.erase(websocket);
                auto op = websocket->close(1000, serverFullReason);
                co_await std::move(op);
                co_return;
            }
        }
    } else {
        // Let in without authentication, a caller may still hold a session (a logged-in
        // page on the access point): its frames then pass as that session's.
        std::string token = ZorvSocket::_extract_cookie(websocket->cookieHeader(), "token");
        // An invalid cookie is no obstacle here: the caller stays in, only without a session.
        if (!token.empty() && zorv.tokens.validate_token(token)) connection.admit(token);
    }

    zorv.clients.insert(websocket);
    // Follows the insertion with no suspension between them, so from here on every exit, by return
    // or exception, unregisters the client.
    struct Unregister {
        ~Unregister() { zorv.onClientDisconnect(client); }
        ZorvSocket& zorv;
        WebSocketClient client;
    } unregister{zorv, websocket};

    try {
        // Inside the same try block as the loop: if the status cannot be sent, the connection ends
        // without reading a frame.
        co_await connection.pushUpdateStatus();
        co_await connection.receiveLoop(idle);
    } catch (const std::exception& e) {
        logger().error("Websocket handler error: " + std::string(e.what()));
    }
}

}  // namespace tavrix

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
