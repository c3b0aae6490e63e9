#pragma once
// One meter's handler of the cloud's messages: splits a message into meter commands, checks
// that each is one complete command, runs them on the meter, answers a few "#7" queries
// itself, frames the first reply with the request's identifier and writes every reply to the
// cloud as soon as it has it.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

class connectionHelper;

// The cloud side of the link as the handler uses it.
class CloudSocket {
public:
    virtual ~CloudSocket() = default;
    // Exactly `n` bytes, or throws.
    virtual std::string recvExact(std::size_t n) = 0;
    // All of `bytes`, or throws CloudSendError.
    virtual void sendAll(std::string_view bytes) = 0;
};

struct CloudSendError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A message the link must not pass to the meter.
struct CloudProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the local answers need to know of this service.
struct CloudIdentity {
    std::string unitSerial;  // HB642Serial: non-empty on the gateway unit
    std::string system;      // "linux", "darwin", "windows"
    std::string version;
    std::string challengeKey;  // empty: the meter's own answer goes back
};

class KelvoraHandler {
public:
    KelvoraHandler(std::shared_ptr<connectionHelper> connection, std::string deviceSerial, std::string devtype);
    KelvoraHandler(std::shared_ptr<connectionHelper> connection, std::string deviceSerial, std::string devtype,
                   CloudIdentity identity);

    // Runs one message; returns all replies (the first framed). A send failure is logged and
    // answered with empty bytes. A malformed message, or a payload that does not come whole,
    // throws CloudProtocolError before any of its commands reaches the meter.
    std::string handleRequest(const std::string& request, CloudSocket* sock);

    // Splits a message into its prefix (without a final ";") and its commands.
    static std::pair<std::string, std::vector<std::string>> split(const std::string& request);
    // Throws CloudProtocolError unless `command` is one complete meter command.
    static void checkCommand(const std::string& command);
    // The reply framed with the identifier in `pre` (unchanged when `pre` is empty). Throws
    // std::invalid_argument for an empty reply under a prefix.
    static std::string checkStarting(std::string_view pre, std::string_view resp);
    // A local answer for `request`, or `realResp`.
    std::string checkResp(const std::string& request, const std::string& realResp) const;

    const std::string devserial;
    const std::string devtype;

private:
    // The reply; none for the commands the meter does not answer.
    std::optional<std::string> runCommand(const std::string& command);

    std::shared_ptr<connectionHelper> helper_;
    CloudIdentity identity_;
};

// The "#9,6," payload length limit.
inline constexpr std::size_t maxCloudPayload = 16u * 1024u * 1024u;

}  // namespace tavrix
