#pragma once
// Commands of one request to several meters, sent to all of them at once, each on a thread of
// its own (the meter's link takes one exchange at a time), and gathered by one deadline: a
// meter stalling holds up the request by the deadline at most, not by its own exchanges one
// after another. A command not done by then goes on within the link's bounds and the answer
// says so. A meter never runs two commands of one action at once: a request asking the same
// again joins the one under way, a different one is not sent.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonText.h"
#include "foundation/SharedReads.h"

namespace tavrix {

class Device;
class Request;

// What one meter's command adds to the request's answer.
struct MeterReply {
    std::optional<Json> listed;  // appended to the answer's "Response" list
    std::vector<Json> merged;    // objects merged into the answer
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

class MeterCommands {
public:
    struct Command {
        std::shared_ptr<Device> meter;
        // What the command sends, with its arguments: equal texts are the same command.
        std::string kind;
        // Runs on the command's own thread: it may hold only what it owns (never the request
        // or the action).
        std::function<MeterReply()> work;
    };

    // The commands of the action named `action`; never destroyed, as their threads may end
    // after the process began to exit.
    static MeterCommands& of(const std::string& action);

    // The deadline of requests whose command on a meter is one long exchange (a setup written,
    // a disk erased, files deleted): the longest one exchange may last.
    static constexpr std::chrono::milliseconds oneExchange{90000};

    // Starts every command and adds the replies to `request` in the order given. A meter whose
    // command is not done by `deadline` from now gets an error naming it, and its command goes
    // on; a meter still busy with another command of this action gets one too, and nothing is
    // sent to it. A command that failed fails the request once the replies before it are added.
    void run(Request& request, std::vector<Command> commands, std::chrono::milliseconds deadline);

private:
    explicit MeterCommands(std::string action) : action_(std::move(action)) {}

    std::string action_;
    SharedReads<MeterReply> commands_;
};

}  // namespace tavrix
