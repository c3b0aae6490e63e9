/*
 * Runs a request's commands on many meters at once and gathers what they answer. `of` hands out
 * one lasting instance for each action name, so separate requests for the same action meet in the
 * same commands_ and can join or turn away each other's work. `run` starts everything before it
 * waits for anything, and only the calling thread touches the request.
 */
#include "requestActions/MeterCommands.h"

#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "UserInterface/requests/Request.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "sessions/Device.h"

namespace tavrix {

// The header repeats the limit as a number because it only forward-declares Device; the build
// stops if the two differ.
static_assert(MeterCommands::oneExchange == Device::exchangeLimit);

namespace {

std::string secondsText(std::chrono::milliseconds span) {
    const auto ms = span.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    // Tenths are cut, not rounded: 1250 ms gives "1.2 s".
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

MeterCommands& MeterCommands::of(const std::string& action) {
    static std::mutex mutex;
    static auto* const byAction = new std::map<std::string, MeterCommands*>();
    std::lock_guard lock(mutex);
    auto& commands = (*byAction)[action];
    if (!commands) commands = new MeterCommands(action);
    return *commands;
}

void MeterCommands::run(Request& request, std::vector<Command> commands, std::chrono::milliseconds deadline) {
    std::vector<std::optional<std::shared_future<MeterReply>>> started;
    started.reserve(commands.size());
    for (auto& command : commands)
        started.push_back(commands_.askAs(command.meter, command.kind, std::move(command.work)));
    // One point in time serves all the waits: if the first meter uses it up, later ones are only
    // checked for a reply already there.
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string& serial = commands[i].meter->serial();
        // An empty entry means the meter was busy with a different command and this one never
        // started.
        if (!started[i]) {
            request.errors.push_back("Device " + serial + " is still busy with an earlier " + action_ +
                                     "; this one was not sent");
            continue;
        }
        if (started[i]->wait_until(until) != std::future_status::ready) {
            request.errors.push_back("Device " + serial + " did not answer within " + secondsText(deadline) +
                                     "; the command goes on");
            logger().warning(action_ + ": " + bytesRepr(serial) + " did not answer within " + secondsText(deadline) +
                             "; the command goes on");
            continue;
        }
        const MeterReply& reply = started[i]->get();
        if (reply.listed) request.get_response()["Response"].push_back(*reply.listed);
        for (const Json& part : reply.merged) request.add_to_Response(part);
        request.errors.insert(request.errors.end(), reply.errors.begin(), reply.errors.end());
        request.warnings.insert(request.warnings.end(), reply.warnings.begin(), reply.warnings.end());
    }
}

}  // namespace tavrix
