#include "network/MqttPublisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "network/MqttRelay.h"
#include "foundation/Config.h"
#include "foundation/Constants.h"
#include "foundation/FileText.h"
#include "foundation/JsonTruth.h"
#include "foundation/LoggerClass.h"
#include "requestActions/BrokerHostCheck.h"

namespace tavrix {

namespace {

void initLibrary() {
    // A function-local static is initialised exactly once, even when several threads build
    // publishers at the same time.
    static const int once = [] { return mosquitto_lib_init(); }();
    (void)once;
}

// A string comes back without the quotes dump() would put round it, and a number such as 1234
// becomes "1234".
std::string textOf(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

// A stored port is held to the range the requests that set it accept.
int portOf(const Json& v) {
    if (auto refusal = brokerCheck::portRefusal(v)) throw std::invalid_argument(*refusal);
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_number_float()) return static_cast<int>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        std::string text = v.get<std::string>();
        std::size_t used = 0;
        // stoi stops at the first character that is no digit and `used` tells where. Only white
        // space may follow: "1883 " has used = 4 and its blank is skipped, while "1883x" stays
        // short of the size and throws.
        int port = std::stoi(text, &used);  // throws for no number
        while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
        if (used != text.size()) throw std::invalid_argument("invalid literal for int(): '" + text + "'");
        return port;
    }
    throw std::invalid_argument("the MQTT port must be a number");
}

std::string clientError(int rc) {
    // errno holds the cause only until another call overwrites it, so the text has to be fetched
    // soon after the failure.
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

std::string mqttRefusalName(int rc) {
    switch (rc) {
        case 1: return "Unsupported protocol version";
        case 2: return "Client identifier not valid";
        case 3: return "Server unavailable";
        case 4: return "Bad user name or password";
        case 5: return "Not authorized";
        default: return "Unspecified error";
    }
}

// Only success maps to 0. A code without a 3.1.1 counterpart becomes MQTT_RC_UNSPECIFIED, which is
// not 0 and which mqttRefusalName reads as "Unspecified error", so an unfamiliar refusal cannot
// pass for an accepted connection.
int mqtt311Refusal(int reasonCode) {
    switch (reasonCode) {
        case MQTT_RC_SUCCESS: return 0;
        case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: return 1;
        case MQTT_RC_CLIENTID_NOT_VALID: return 2;
        case MQTT_RC_SERVER_UNAVAILABLE:
        case MQTT_RC_SERVER_BUSY: return 3;
        case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return 4;
        case MQTT_RC_NOT_AUTHORIZED: return 5;
        default: return MQTT_RC_UNSPECIFIED;
    }
}

// The brokers, by host:port, that refused MQTT 5.
struct MqttPublisher::Versions {
    std::mutex m;
    std::set<std::string> without5;

    bool speaks5(const std::string& where) {
        std::lock_guard lock(m);
        return !without5.count(where);
    }
    void remember311(const std::string& where) {
        // Carries the result of the insert out of the locked block, so the line is logged once per
        // broker and without holding the mutex.
        bool added;
        {
            std::lock_guard lock(m);
            added = without5.insert(where).second;
        }
        if (added) logger().info("MQTT broker " + where + " does not speak MQTT 5; using 3.1.1 with it");
    }
};

// The state of one client, shared by the publisher and the client's thread. `stop`,
// connectReturned, connectError and connResult are guarded by `m`, and a change to them is
// announced through `changed`. Host, port, TLS settings and versions are filled in before the
// thread starts and only read afterwards.
struct MqttPublisher::Client {
    mosquitto* mosq = nullptr;
    std::string host;
    int port = 0;
    std::optional<MqttTls> tls;
    std::shared_ptr<Versions> versions;

    std::mutex m;
    std::condition_variable changed;
    bool stop = false;
    bool connectReturned = false;   // the first connect call has returned
    std::optional<std::string> connectError;
    std::optional<int> connResult;  // the first acknowledgement's code
    // Atomic because isConnected reads it from other threads without taking `m`.
    std::atomic<bool> connected{false};
    // Set by an accepted connection and consumed by run, which then starts its waits at 1 s again.
    std::atomic<bool> resetDelay{false};
    // Only on the client's thread (the library calls back on it): whether the broker has been
    // away since the last accepted connection, so that an absence is logged once.
    bool away = false;
    // Also only on the client's thread: whether the current link speaks 5, whether its CONNECT
    // was answered, and whether that answer refused version 5.
    bool five = true;
    bool answered = false;
    bool fiveRefused = false;
    // A link of 5 was closed unanswered: the next link tries 3.1.1.
    bool try311 = false;

    // Runs when the last shared pointer goes, be it the publisher's, a caller's or the thread's,
    // so the handle is not destroyed while one of them still uses it.
    ~Client() {
        if (mosq) mosquitto_destroy(mosq);
    }

    bool stopped() {
        std::lock_guard lock(m);
        return stop;
    }

    std::string where() const { return host + ":" + std::to_string(port); }

    // Once per absence: its first failure.
    void absent(const std::string& why) {
        if (away) return;
        away = true;
        logger().warning("MQTT broker " + where() + " is away (" + why + "); trying again every " +
                         std::to_string(retryCeiling.count()) + " s at most");
    }

    // `reason` in the numbering of the link's version.
    static void onConnect(mosquitto*, void* self, int reason) {
        auto* c = static_cast<Client*>(self);
        // Set before the code is looked at, so a refusal counts as an answer too; serve uses this
        // to recognise a link that was closed without one.
        c->answered = true;
        if (c->five && reason == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
            // Returns without setting connResult: a refused version is not the final outcome, and
            // a waiting connect() goes on to get the answer of the 3.1.1 link that follows.
            c->fiveRefused = true;
            return;
        }
        // From here on both versions share the 3.1.1 numbering; "not authorized", 0x87 in MQTT 5,
        // becomes 5.
        const int rc = c->five ? mqtt311Refusal(reason) : reason;
        if (rc == 0) {
            logger().info("Connected successfully ✅");
            c->connected = true;
            c->resetDelay = true;
            c->away = false;
        } else {
            // Has to come before absent(), which sets `away` and would otherwise suppress this
            // line.
            if (!c->away) logger().error("Connection failed with result code " + mqttRefusalName(rc));
            c->absent("refused: " + mqttRefusalName(rc));
        }
        {
            std::lock_guard lock(c->m);
            // Only the first acknowledgement is kept, because connect() reports that one; later
            // reconnects leave it alone.
            if (!c->connResult) c->connResult = rc;
        }
        c->changed.notify_all();
    }

    static void onDisconnect(mosquitto*, void* self, int) { static_cast<Client*>(self)->connected = false; }

    // The outcome of the first attempt, for connect().
    void firstOutcome(const std::optional<std::string>& failure) {
        {
            std::lock_guard lock(m);
            // run calls this after every attempt and serve as soon as a link stands; only the
            // first call counts, so a later failure cannot replace the outcome that connect()
            // reads.
            if (connectReturned) return;
            connectReturned = true;
            connectError = failure;
        }
        changed.notify_all();
    }

    // One connection through the relay: until it ends or the client stops. Returns the
    // library's outcome of the connect call.
    int serve(MqttRelay& relay) {
        // Taking the flag also clears it, so the trial of 3.1.1 lasts for one link. If that link
        // gets no answer either, the broker is not remembered and the next attempt speaks 5 again.
        const bool probing311 = std::exchange(try311, false);
        five = !probing311 && versions->speaks5(where());
        answered = fiveRefused = false;
        // Set anew for each link, since the same handle serves all of them and the previous link
        // may have used the other version.
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, five ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        int rc = MOSQ_ERR_SUCCESS;
        if (five) {
            // The broker is told the bound the relay holds it to.
            mosquitto_property* properties = nullptr;
            rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, incomingPacketLimit);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_connect_bind_v5(mosq, "127.0.0.1", relay.localPort(), 60, nullptr, properties);
            // The property list still belongs to this function after the call, so it is freed
            // whether or not the connect succeeded.
            mosquitto_property_free_all(&properties);
        } else {
            rc = mosquitto_connect(mosq, "127.0.0.1", relay.localPort(), 60);
        }
        if (rc != MOSQ_ERR_SUCCESS) return rc;
        // The library socket's own local port, converted to host order, tells the relay which
        // incoming connection is meant.
        sockaddr_in own{};
        socklen_t len = sizeof own;
        ::getsockname(mosquitto_socket(mosq), reinterpret_cast<sockaddr*>(&own), &len);
        if (!relay.accept(ntohs(own.sin_port), std::chrono::seconds(5))) {
            mosquitto_disconnect(mosq);
            return MOSQ_ERR_CONN_LOST;
        }
        // Ends the first wait in connectLocked, which then waits for the broker's acknowledgement.
        firstOutcome(std::nullopt);
        std::optional<std::string> cut;
        // The relay needs a thread of its own because the loop below occupies this one, and both
        // ends of the local connection are in this process. `cut` is written over there and may be
        // read only after the join.
        std::thread relaying([&] { cut = relay.run(); });
        // A turn waits 1000 ms at most for traffic, so a stop is noticed soon even on a silent
        // link.
        while (!stopped() && !fiveRefused) {
            if (mosquitto_loop(mosq, 1000, 1) != MOSQ_ERR_SUCCESS) break;
        }
        if (fiveRefused) mosquitto_disconnect(mosq);
        // Must come before the join: if the link still stands, the relaying thread has to be told
        // to end.
        relay.stop();
        relaying.join();
        // Leaves before the absence handling below, since a broker that refuses the version is
        // there and is tried again at once.
        if (fiveRefused) {
            remember311();
            return MOSQ_ERR_SUCCESS;
        }
        // A broker of 3.1.1 only may also just close a link of 5; one that then answers 3.1.1
        // is taken for one.
        if (five && !answered && !cut && !stopped()) try311 = true;
        // Any answer to the 3.1.1 trial will do, a refusal included: it shows that the broker
        // speaks this version.
        if (probing311 && answered) remember311();
        const bool wasConnected = connected.exchange(false);
        if (cut) {
            logger().error("MQTT link to " + where() + " closed: " + *cut);
            absent(*cut);
        } else if (wasConnected && !stopped()) {
            absent("connection lost");
        }
        // A link that stood and then ended is no failed connect call, so run keeps `failure` empty
        // and goes on to its wait or to the 3.1.1 trial.
        return MOSQ_ERR_SUCCESS;
    }

    void remember311() { versions->remember311(where()); }

    // The link just ended is followed by one in 3.1.1 at once, with no wait.
    bool fallingBack() const { return fiveRefused || try311; }

    // The client's thread: connect, serve, and after a loss or a failed attempt wait and try
    // again, until stopped.
    static void run(std::shared_ptr<Client> c) {
        // Without an accepted connection the waits run 1, 2, 4, 4 s and so on.
        std::chrono::seconds delay{1};
        while (!c->stopped()) {
            std::optional<std::string> failure;
            std::unique_ptr<MqttRelay> relay;
            try {
                // Each attempt gets a new relay. A throw from its constructor counts as a failed
                // attempt and leads to a retry instead of ending the thread.
                relay = std::make_unique<MqttRelay>(
                    MqttRelay::Target{c->host, c->port, c->tls, incomingPacketLimit, std::chrono::seconds(10)});
            } catch (const std::exception& e) {
                failure = e.what();
            }
            int rc = MOSQ_ERR_SUCCESS;
            if (relay) {
                rc = c->serve(*relay);
                if (rc != MOSQ_ERR_SUCCESS) failure = clientError(rc);
            }
            c->firstOutcome(failure);
            if (failure && !c->stopped()) c->absent(*failure);
            // The relay is given up before the wait, so nothing of the old link is held during the
            // pause.
            relay.reset();
            // Skipping the wait cannot turn into a busy loop: a 3.1.1 link sets neither
            // fiveRefused nor try311, so the attempt after it passes through the wait below.
            if (!failure && c->fallingBack()) continue;
            if (c->resetDelay.exchange(false)) delay = std::chrono::seconds(1);
            std::unique_lock lock(c->m);
            // Only `stop` ends the wait early; the predicate sends any other notification on
            // `changed` back to waiting out the delay.
            if (c->changed.wait_for(lock, delay, [&] { return c->stop; })) break;
            // Doubled after the wait, so the first pause is the full 1 s; the cap keeps later ones
            // at retryCeiling.
            delay = std::min(delay * 2, retryCeiling);
        }
        c->connected = false;
    }
};

MqttPublisher::MqttPublisher()
    : MqttPublisher([] { return config().get("mqtt", Json::object()); },
                    Files{constants().mqttpasswordPath, constants().mqttmqttca_certPath,
                          constants().mqttmqttcertfilePath, constants().mqttmqttkeyfilePath}) {}

MqttPublisher::MqttPublisher(SettingReader setting, Files files)
    : setting_(std::move(setting)), files_(std::move(files)), versions_(std::make_shared<Versions>()) {
    initLibrary();
}

// Only asks the client to stop. Its detached thread may run on for a while, which is why it holds
// shared pointers and uses nothing of the publisher itself.
MqttPublisher::~MqttPublisher() { close(); }

// The copied pointer keeps the client alive for the caller even if a connect replaces it
// meanwhile. clientMutex_ is held just for the copy, whereas changeMutex_ stays locked through all
// of connect's waiting.
std::shared_ptr<MqttPublisher::Client> MqttPublisher::current() const {
    std::lock_guard lock(clientMutex_);
    return client_;
}

void MqttPublisher::connect() {
    std::lock_guard lock(changeMutex_);
    connectLocked();
}

void MqttPublisher::connectInBackground() {
    std::thread([this] {
        // An exception that left a detached thread's function would end the process, so the
        // failure stops here as a log line.
        try {
            connect();
        } catch (const std::exception& e) {
            logger().error("connecting mqtt", e.what());
        }
    }).detach();
}

void MqttPublisher::connectLocked() {
    logger().info("creating mqtt publisher");
    Json setting = setting_();
    if (!setting.is_object()) setting = Json::object();
    // Read before anything is replaced, so a bad port throws while client_ still points to the
    // previous client. Without the setting the port is 1883.
    const int port = portOf(setting.value("port", Json(1883)));

    auto client = std::make_shared<Client>();
    client->versions = versions_;
    // With a null id the library makes one up, which it allows only together with a clean session,
    // the `true` here. The last argument comes back as `self` in the callbacks.
    client->mosq = mosquitto_new(nullptr, true, client.get());
    if (!client->mosq) throw std::runtime_error("Could not create the MQTT client");
    std::shared_ptr<Client> old;
    {
        std::lock_guard lock(clientMutex_);
        // The swap is not rolled back: if a later step throws, over a bad certificate for example,
        // the new client stays current without a connection and the old one has been stopped.
        old = std::exchange(client_, client);
    }
    if (old) {
        // Only one client may try to reach the broker at a time.
        {
            std::lock_guard lock(old->m);
            // Set under the mutex so that the old thread cannot miss it between testing the
            // predicate and going to sleep. The notification ends a retry wait and the disconnect
            // ends a live link; the thread may be in either.
            old->stop = true;
        }
        old->changed.notify_all();
        mosquitto_disconnect(old->mosq);
    }
    mosquitto_connect_callback_set(client->mosq, &Client::onConnect);
    mosquitto_disconnect_callback_set(client->mosq, &Client::onDisconnect);
    // Tells the library that several threads use the handle: the loop runs on the client's own
    // thread while publish and disconnect are called from others.
    mosquitto_threaded_set(client->mosq, true);

    client->host = setting.contains("host") ? textOf(setting["host"]) : "";
    client->port = port;
    std::string username = setting.contains("username") ? textOf(setting["username"]) : "";
    // A password file that cannot be read counts as an empty password.
    std::string password = tryReadWholeFile(files_.password).value_or("");
    int rc = mosquitto_username_pw_set(client->mosq, username.c_str(), password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(clientError(rc));

    if (jsonTruth(setting.value("ssl", Json(false)))) {
        namespace fs = std::filesystem;
        // With an error code, exists() reports a path it cannot examine as absent instead of
        // throwing.
        std::error_code ec;
        const bool ca = fs::exists(files_.caCert, ec);
        const bool cert = fs::exists(files_.certFile, ec);
        const bool key = fs::exists(files_.keyFile, ec);
        MqttTls tls;
        tls.caFile = ca ? files_.caCert.string() : "";
        // Exactly one of the two is set: a CA file of our own replaces the system's certificate
        // folder instead of adding to it.
        tls.caFolder = ca ? "" : "/etc/ssl/certs";
        tls.certFile = cert ? files_.certFile.string() : "";
        // Without a key file the client certificate's own file holds the key.
        tls.keyFile = cert ? (key ? files_.keyFile.string() : tls.certFile) : "";
        try {
            // Tried before the thread starts, so that unusable certificates reach the caller at
            // once and are not retried in the background.
            MqttRelay::checkTls(tls);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("MQTT TLS set-up failed: ") + e.what());
        }
        client->tls = tls;
    }
    if (client->host.empty()) throw std::invalid_argument("Invalid MQTT broker host: host cannot be empty");

    // Everything the thread reads without a lock must be set by now. The lambda holds its own
    // shared pointer, so the client survives a replacement or the end of the publisher.
    std::thread([client] {
        try {
            Client::run(client);
        } catch (const std::exception& e) {
            logger().error("MQTT client thread failed:", e.what());
        }
    }).detach();

    std::unique_lock lock(client->m);
    // The client library has no connect time-out of its own: the caller waits at most this long
    // for the network connection, and the client's thread goes on trying by itself.
    if (!client->changed.wait_for(lock, ackWait, [&] { return client->connectReturned || client->stop; }))
        throw std::runtime_error("MQTT connection timeout — broker did not respond");
    if (client->connectError) throw std::runtime_error(*client->connectError);
    // Logging goes on without `m`, which the connect callback needs. An acknowledgement that
    // arrives in this gap is not lost, because the next wait tests its predicate before sleeping.
    lock.unlock();
    logger().info("mqtt publisher created on " + client->host + ":" + std::to_string(client->port) +
                  " with result 0");
    lock.lock();
    // This second wait gets the full ackWait again, so with the default of 5 s the two together
    // can take about 10 s.
    if (!client->changed.wait_for(lock, ackWait, [&] { return client->connResult.has_value() || client->stop; }) ||
        !client->connResult)
        throw std::runtime_error("MQTT connection timeout — broker did not respond");
    if (*client->connResult != 0)
        throw std::runtime_error("MQTT connection failed with result code " + mqttRefusalName(*client->connResult));
}

void MqttPublisher::close() {
    std::lock_guard lock(changeMutex_);
    closeLocked();
}

void MqttPublisher::closeLocked() {
    auto c = current();
    if (!c) return;
    {
        std::lock_guard lock(c->m);
        c->stop = true;
    }
    // The client stays in client_ after this, so a later publish finds it and does not throw for
    // want of one.
    c->changed.notify_all();
    mosquitto_disconnect(c->mosq);
}

// One lock covers both steps, so no other connect or close can slip in between. The Locked
// variants are needed because changeMutex_ cannot be taken twice by one thread.
void MqttPublisher::restart() {
    std::lock_guard lock(changeMutex_);
    closeLocked();
    connectLocked();
}

bool MqttPublisher::isConnected() const {
    auto c = current();
    return c && c->connected;
}

void MqttPublisher::publish(const std::string& msg, const std::string& topic) {
    auto c = current();
    if (!c) throw std::logic_error("The MQTT publisher has no client");
    // Codes outside the list below, such as the one for a missing connection, are passed over, and
    // the message is dropped without an exception.
    int rc = mosquitto_publish(c->mosq, nullptr, topic.c_str(), static_cast<int>(msg.size()), msg.data(), 0, false);
    // Past the broker's Maximum Packet Size (MQTT 5) the message can never go: a failure, not a drop.
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE ||
        rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_NOMEM)
        throw std::runtime_error(clientError(rc));
}

void MqttPublisher::send(ChannelMessage message, std::string channel, std::stop_token, Done done) {
    std::exception_ptr failure;
    try {
        publish(message.data, channel);
    } catch (...) {
        failure = std::current_exception();
    }
    // Called outside the try block, so an exception from `done` itself is not mistaken for a
    // publishing failure and `done` runs only once. A null pointer means success.
    done(failure);
}

}  // namespace tavrix
