/*
 * Takes a request from its name to a completed answer: look up the action, check the token and the
 * access rule, run it, then complete and log the response. Exceptions on the way to and inside the
 * action become error texts in the request, so the response is completed after a failure too. The
 * table is swapped as a whole and never edited in place, so a running request keeps the table it
 * started with while a rebuild or an append publishes another.
 */
#include "UserInterface/requests/InterpretInterface.h"

#include "UserInterface/requests/Request.h"
#include "UserInterface/requests/ResponseTextLength.h"
#include "UserInterface/requests/TokenManager.h"
#include "foundation/JsonFile.h"
#include "foundation/LoggerClass.h"
#include "sessions/requestException.h"

namespace tavrix {
namespace {

constexpr std::size_t longResponse = 1000;
const char* const unhandledError = "An unhandled error occurred during execution. Please try again!";

}  // namespace

InterpretInterface::InterpretInterface(TableBuilder buildBuiltins)
    : InterpretInterface(std::move(buildBuiltins), TokenManager::instance()) {}

// The token table is held by reference and must outlive this object.
InterpretInterface::InterpretInterface(TableBuilder buildBuiltins, TokenManager& tokens)
    : buildBuiltins_(std::move(buildBuiltins)), tokens_(tokens) {
    initActionArray();
}

void InterpretInterface::initActionArray() {
    // The builder runs under buildMutex_ but before tableMutex_ is taken, so lookups go on with
    // the old table meanwhile. It must not call append or initActionArray on this object, as the
    // mutex is not recursive.
    std::lock_guard build(buildMutex_);
    ActionList actions = buildBuiltins_ ? buildBuiltins_() : ActionList{};
    actions.insert(actions.end(), appended_.begin(), appended_.end());
    auto table = std::make_shared<const ActionArray>(std::move(actions));
    std::lock_guard lock(tableMutex_);
    table_ = std::move(table);
}

void InterpretInterface::append(std::shared_ptr<Action> action) {
    // Held for the whole copy and swap: otherwise two appends could copy the same table and one
    // new action would be lost. The action also goes into appended_, from which the next rebuild
    // takes it.
    std::lock_guard build(buildMutex_);
    appended_.push_back(action);
    // This call locks tableMutex_ itself, so it has to come before the lock below.
    auto current = actions();
    ActionList actions = current ? current->actions : ActionList{};
    actions.push_back(std::move(action));
    auto table = std::make_shared<const ActionArray>(std::move(actions));
    std::lock_guard lock(tableMutex_);
    table_ = std::move(table);
}

std::shared_ptr<const ActionArray> InterpretInterface::actions() const {
    std::lock_guard lock(tableMutex_);
    return table_;
}

std::shared_ptr<Action> InterpretInterface::find(std::string_view name) const {
    auto table = actions();
    return table ? table->find(name) : nullptr;
}

Request& InterpretInterface::interpret_Request(Request& request, const ActionExtras& extras) {
    const Json name = request.command.value("Request", Json());
    try {
        auto table = actions();
        std::shared_ptr<Action> action;
        // A name that is not a string leaves `action` null and is answered like an unknown one.
        if (name.is_string() && table) action = table->find(name.get_ref<const std::string&>());
        if (!action) {
            logger().error("Unknown command:", name);
            request.errors.emplace_back("Unknown command");
        } else {
            // A missing or non-string token counts as no valid token, not as an error; the access
            // rule then decides.
            auto token = request.command.find("token");
            bool hasValidToken = token != request.command.end() && token->is_string() &&
                                 tokens_.validate_token(token->get_ref<const std::string&>());
            auto refusal = action->accessRefusal(request.clientIp.value_or(""), hasValidToken,
                                                 request.isWebsocket, request.trusted);
            if (refusal) {
                logger().infoType("interpreting", action->name, "can't execute");
                request.errors.emplace_back(*refusal);
            } else {
                // The name is surely a string here, since an action is looked up for nothing else.
                const std::string& used = name.get_ref<const std::string&>();
                if (used != action->name)
                    request.warnings.push_back("Action name '" + used + "' is deprecated, use " +
                                               action->name + " instead");
                action->execute(request, extras);
            }
        }
    } catch (const requestException& e) {
        // This type and SettingsTooLarge pass their own text to the client; other failures are
        // answered with the fixed text, and what is known of them goes to the log.
        logger().error("Error handling command", e.what(), "request", request.text(), "->",
                       request.responseText());
        request.errors.emplace_back(e.what());
    } catch (const SettingsTooLarge& e) {
        logger().error("Error handling command", e.what(), "request", request.text(), "->",
                       request.responseText());
        request.errors.emplace_back(e.what());
    } catch (const std::exception& e) {
        logger().error("Error handling command", e.what(), "request", request.text(), "->",
                       request.responseText());
        request.errors.emplace_back(unhandledError);
    } catch (...) {
        logger().error("Error handling command", "unknown failure", "request", request.text(), "->",
                       request.responseText());
        request.errors.emplace_back(unhandledError);
    }

    // Placed after the handlers so that refusals and failures also get their status and messages.
    request.process_response();
    // A long answer is logged by its length only: that is all that is built of it.
    if (LoggerClass::typeEnabled("interpreting")) {
        // An answer of length 999 is logged in full, one of 1000 just as "1000".
        const std::size_t length = responseTextLength(request);
        logger().infoType("interpreting", request.text(), "->",
                          length >= longResponse ? std::to_string(length) : request.responseText());
    }
    return request;
}

}  // namespace tavrix
