/*
 * Both getters hand a constant Query to one shared retry loop. That loop matches the answer
 * against the expected head, cuts out the value, and otherwise chooses between an immediate retry,
 * a pause, and draining the link before the pause.
 */
#include "protocol/typeGetter.h"

#include <stdexcept>
#include <thread>

#include "foundation/ErrorMessage.h"
#include "foundation/LoggerClass.h"
#include "links/LinkErrors.h"

namespace tavrix {
namespace {

struct Query {
    const char* command;
    std::string head;     // what the answer must begin with
    std::size_t valueAt;  // where the value begins; it ends before the last character
    const char* errorText;
    const char* failureText;
};

std::string ask(const Query& q, ConnectionInterface& link, const TypeGetterSleep& sleep) {
    using namespace std::chrono_literals;
    const auto pause = [&] {
        if (sleep) sleep(1s);
        else std::this_thread::sleep_for(1s);
    };
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string answer;
        try {
            answer = link.read_singleStr(q.command);
        } catch (...) {
            logger().error(q.errorText, errorMessage(std::current_exception()));
            continue;
        }
        if (answer.compare(0, q.head.size(), q.head) == 0 && answer.size() >= q.head.size()) {
            // Drops the head and the final character: "#1,U977;" has 8 characters, so 8 - 1 - 4
            // leaves the 3 of "977". The size test keeps that subtraction from wrapping below zero
            // on a bare head.
            const std::string value =
                answer.size() > q.valueAt ? answer.substr(q.valueAt, answer.size() - 1 - q.valueAt) : "";
            // A lone "?" still matched the head, so it belongs to this query and the link's input
            // is left alone.
            if (value != "?") return value;
        } else {
            link.clear_queue();
        }
        pause();
    }
    throw std::runtime_error(q.failureText);
}

}  // namespace

std::string _get_type(const std::shared_ptr<ConnectionInterface>& interface, const TypeGetterSleep& sleep) {
    static const Query q{"#1,U?;", "#1,U", 4, "error type getter", "Failed to get dev type"};
    return ask(q, *interface, sleep);
}

std::string _get_subtype(const std::shared_ptr<ConnectionInterface>& interface, const TypeGetterSleep& sleep) {
    static const Query q{"#7,US;", "#7,US", 6, "error subtype getter", "Failed to get dev subtype"};
    return ask(q, *interface, sleep);
}

}  // namespace tavrix
