/*
 * Holds one request and its answer: the command the action works on, the command as the client
 * sent it for the echo, the response object, the headers and, for a file answer, a bounded queue
 * of chunks. Texts gathered in `warnings` and `errors` become response fields when
 * process_response runs. For a file, a producer calls appendFileBytes and ends with setReady or
 * setFailed, while a consumer asks waitFileChunk for rising indexes; fileMutex_ and fileChanged_
 * link the two. Log texts are made from masked copies, so the answer to be sent stays unchanged.
 */
#include "UserInterface/requests/Request.h"

#include <cctype>

#include "UserInterface/requests/ResponseTextLength.h"

#include <stdexcept>

#include "UserInterface/requests/Utf8Text.h"
#include "foundation/Config.h"
#include "foundation/ContentDisposition.h"
#include "foundation/JsonTextLength.h"
#include "foundation/LoggerClass.h"

namespace tavrix {
namespace {

const char* const maskText = "********";

// Called from the initializer list, so a command that is not an object is rejected before the
// constructor body looks up members in it.
Json checkedCommand(Json command) {
    if (!command.is_object()) throw std::invalid_argument("The request must be a JSON object");
    return command;
}

bool isPasswordName(const std::string& key) {
    // Case-blind search without a lowered copy: every key of every logged answer passes here.
    static constexpr std::string_view word = "password";
    if (key.size() < word.size()) return false;
    // Tries the word at each offset: in "oldPassWord" the search fails at 0 to 2 and matches all
    // eight letters from offset 3. Just the letters A to Z are folded.
    for (std::size_t at = 0; at + word.size() <= key.size(); ++at) {
        std::size_t i = 0;
        while (i < word.size()) {
            char c = key[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) break;
            ++i;
        }
        if (i == word.size()) return true;
    }
    return false;
}

// "token" and "keyFile" must match as whole names in this exact case, while a password name
// matches by any part of it.
bool isSecretName(const std::string& key) { return key == "token" || key == "keyFile" || isPasswordName(key); }

// Every member whose name `secret` picks, at any depth, gets the mask in place of its value.
void maskMembers(Json& value, bool (*secret)(const std::string&)) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A picked member loses its whole value, even an object or array, so there is no need
            // to descend into it.
            if (secret(it.key()))
                it.value() = maskText;
            else
                maskMembers(it.value(), secret);
        }
    } else if (value.is_array()) {
        for (auto& element : value) maskMembers(element, secret);
    }
}

// An uploaded file in "Params" is shown as "<n> bytes" so its contents never reach a log;
// none when the value stays as it is.
std::optional<std::string> shortFileText(const Json& file) {
    std::size_t length;
    if (file.is_string())
        length = utf8Length(file.get_ref<const std::string&>());
    else if (file.is_array() || file.is_object())
        length = file.size();
    else
        return std::nullopt;
    if (length == 0) return std::nullopt;
    return std::to_string(length) + " bytes";
}

void shortenFile(Json& command) {
    // The echo holds the command as the client sent it, so "Params" can be missing or of another
    // type here, and each level is tested before it is opened.
    if (!command.is_object()) return;
    auto params = command.find("Params");
    if (params == command.end() || !params->is_object()) return;
    auto file = params->find("file");
    if (file == params->end()) return;
    if (auto text = shortFileText(*file)) *file = std::move(*text);
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += texts[i];
    }
    return out;
}

}  // namespace

void maskRequestSecrets(Json& value) { maskMembers(value, isSecretName); }

// clientCommand needs its copy before the parameter is moved into `command`; members are
// initialized in the order of their declaration, not of this list.
Request::Request(Json command, std::optional<std::string> clientIP, bool isWebsocket, bool trusted)
    : isWebsocket(isWebsocket),
      trusted(trusted),
      clientCommand(checkedCommand(command)),
      command(std::move(command)),
      clientIp(std::move(clientIP)),
      response_(Json::object()) {
    auto params = this->command.find("Params");
    if (params != this->command.end() && !params->is_object()) {
        // The request goes on without the bad "Params", and this text makes process_errors report
        // an error. clientCommand still has the value for the echo.
        errors.emplace_back("The \"Params\" must be an object");
        this->command.erase(params);
    }
    auto name = this->command.find("Request");
    if (name == this->command.end()) throw std::invalid_argument("The request has no \"Request\"");
    add_to_Response(Json{{"Request", *name}});
    // The answer reads as failed until process_errors decides the outcome.
    add_to_Response(Json{{"Status", "error"}});
    headers_.emplace_back("Content-type", "application/json");
}

// Merges d2 into d1, descending only where both sides hold an object: {"a":{"x":1}} with
// {"a":{"y":2}} gives {"a":{"x":1,"y":2}}. Anything else, arrays included, replaces the old value.
void Request::Response_update(Json& d1, Json d2) {
    for (auto it = d2.begin(); it != d2.end(); ++it) {
        auto existing = d1.find(it.key());
        if (existing != d1.end() && existing->is_object() && it.value().is_object())
            Response_update(*existing, std::move(it.value()));
        else
            d1[it.key()] = std::move(it.value());
    }
}

// With a key path, the value may be of any type and is wrapped from the last key outwards: 5 under
// {"a","b"} becomes {"a":{"b":5}} and is then merged. Without one it must be an object. Standard
// exceptions do not reach the caller; they are logged and added to `errors`.
void Request::add_to_Response(Json ndict, std::initializer_list<std::string_view> keyPath) {
    try {
        if (keyPath.size() == 0) {
            if (!ndict.is_object())
                throw std::invalid_argument("Only an object can be merged into the response");
            Response_update(response_, std::move(ndict));
            return;
        }
        Json chain = std::move(ndict);
        for (auto key = std::rbegin(keyPath); key != std::rend(keyPath); ++key) {
            Json level = Json::object();
            level[std::string(*key)] = std::move(chain);
            chain = std::move(level);
        }
        Response_update(response_, std::move(chain));
    } catch (const std::exception& e) {
        errors.emplace_back(e.what());
        logger().error("Error adding to reposnse", e.what());
    }
}

void Request::process_warnings() {
    if (!warnings.empty()) add_to_Response(Json{{"warnings", joined(warnings)}});
}

// Writes the status anew on each run, so an error added after an earlier completion still turns
// "ok" into "error".
void Request::process_errors() {
    if (errors.empty()) {
        add_to_Response(Json{{"Status", "ok"}});
    } else {
        add_to_Response(Json{{"Status", "error"}});
        add_to_Response(Json{{"StatusMessage", joined(errors)}});
    }
}

void Request::processEcho(bool addEcho) {
    if (!addEcho || echoDisabled_) return;
    // The echo repeats the request, but never a password in it.
    Json echo = clientCommand;
    maskMembers(echo, isPasswordName);
    // Set, not merged: an answer is completed twice on its way out, and merging the request
    // into its own copy costs time by the square of its members.
    response_["Echo"] = std::move(echo);
}

void Request::process_response() {
    process_warnings();
    process_errors();
    // An echo setting that is not a boolean counts as off.
    Json echo = config().get("echo");
    processEcho(echo.is_boolean() && echo.get<bool>());
}

std::string Request::get_response_to_send() {
    // Completing again picks up warnings and errors added since the interpreter did so; repeating
    // it is harmless because the fields are overwritten, not extended.
    process_response();
    return toJsonText(response_);
}

// Removes the header it returns, so calling until none is left yields them in order, and a second
// pass finds nothing.
std::optional<Request::Header> Request::getHeader() {
    if (headers_.empty()) return std::nullopt;
    Header first = std::move(headers_.front());
    headers_.erase(headers_.begin());
    return first;
}

std::string Request::text() const {
    Json copy = command;
    shortenFile(copy);
    maskRequestSecrets(copy);
    return toJsonText(copy);
}

std::string Request::responseText() const {
    Json copy = response_;
    auto echo = copy.find("Echo");
    // The file must be shortened inside the echo, where the request's "Params" are repeated; a
    // "file" elsewhere in the answer is kept.
    if (echo != copy.end()) shortenFile(*echo);
    maskRequestSecrets(copy);
    return toJsonText(copy);
}

std::size_t responseTextLength(const Request& request) {
    // The masked text's length, found without copying the answer: a secret member counts as
    // the mask, and the echo's uploaded file as its shortened form.
    static const Json mask = maskText;
    const Json* echoParams = nullptr;
    Json shortFile;
    const Json& response = request.get_response();
    auto echo = response.find("Echo");
    if (echo != response.end() && echo->is_object()) {
        auto params = echo->find("Params");
        if (params != echo->end() && params->is_object()) {
            auto file = params->find("file");
            if (file != params->end())
                if (auto text = shortFileText(*file)) {
                    shortFile = std::move(*text);
                    echoParams = &*params;
                }
        }
    }
    // Has to replace the same members as responseText does, or the length would not be that of the
    // logged text. The echo's file is recognised by the address of its parent object, so a "file"
    // in any other object is not shortened.
    return jsonTextLength(response, [&](const Json& object, const std::string& key) -> const Json* {
        if (echoParams == &object && key == "file") return &shortFile;
        return isSecretName(key) ? &mask : nullptr;
    });
}

namespace {

// The type of a downloaded file by its extension: a browser shows the size and kind it is given.
std::string fileType(std::string_view filename) {
    // "a.tar.ZIP" gives "zip"; a name without a dot gives an empty extension and so the general
    // binary type.
    const auto dot = filename.rfind('.');
    std::string extension(dot == std::string_view::npos ? std::string_view{} : filename.substr(dot + 1));
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "zip") return "application/zip";
    if (extension == "txt") return "text/plain";
    if (extension == "wav") return "audio/wav";
    return "application/octet-stream";
}

}  // namespace

// Turns the answer into a file answer and replaces the whole header list, including the JSON type
// set by the constructor. Call it before the producer starts: it clears ready_, so an earlier
// setReady would be lost.
void Request::setResponseFile(std::string_view filename, std::optional<std::uint64_t> length) {
    isFile_ = true;
    headers_ = {{"Content-Type", fileType(filename)},
                {"Content-Disposition", attachmentDisposition(filename)},
                {"Cache-Control", "no-cache"},
                {"Connection", "close"}};
    if (length) headers_.emplace_back("Content-Length", std::to_string(*length));
    std::lock_guard lock(fileMutex_);
    ready_ = false;
}

// Blocks while the queue is full and returns false once the file is abandoned, which tells the
// producer to stop. The test looks at what is already queued, not at the new chunk, so the queue
// can exceed the limit by one chunk: with a limit of 100 and 99 bytes queued, a chunk of 50 goes
// in and the next one waits. A chunk larger than the limit therefore still gets through.
bool Request::appendFileBytes(std::string chunk) {
    auto bytes = std::make_shared<const std::string>(std::move(chunk));
    {
        std::unique_lock lock(fileMutex_);
        fileChanged_.wait(lock, [&] { return abandoned_ || queuedBytes_ < fileQueueBytes; });
        if (abandoned_) return false;
        queuedBytes_ += bytes->size();
        fileBytes_.push_back(std::move(bytes));
    }
    // Producer and consumer wait on the same condition variable, so waking just one thread could
    // wake the wrong one.
    fileChanged_.notify_all();
    return true;
}

void Request::setReady() {
    {
        std::lock_guard lock(fileMutex_);
        ready_ = true;
    }
    fileChanged_.notify_all();
}

void Request::setFailed(std::string error) {
    {
        std::lock_guard lock(fileMutex_);
        failed_ = true;
        // The first failure text is kept; later calls do not overwrite it.
        if (failure_.empty()) failure_ = std::move(error);
    }
    fileChanged_.notify_all();
}

bool Request::isReady() const {
    std::lock_guard lock(fileMutex_);
    return ready_;
}

void Request::abandonFile() {
    {
        std::lock_guard lock(fileMutex_);
        // Set together with emptying the queue, so a producer blocked in appendFileBytes wakes up
        // and returns false instead of adding more.
        abandoned_ = true;
        fileBytes_.clear();
        queuedBytes_ = 0;
    }
    fileChanged_.notify_all();
}

bool Request::fileAbandoned() const {
    std::lock_guard lock(fileMutex_);
    return abandoned_;
}

std::string Request::fileFailure() const {
    std::lock_guard lock(fileMutex_);
    return failure_;
}

// Asking for a chunk gives up all chunks before it, which makes room for the producer, so the
// index must never go back. With chunks 2, 3 and 4 queued, index 4 drops 2 and 3, sets firstChunk_
// to 4 and returns the front entry.
Request::FileChunk Request::waitFileChunk(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(fileMutex_);
    bool released = false;
    while (firstChunk_ < index && !fileBytes_.empty()) {
        queuedBytes_ -= fileBytes_.front()->size();
        fileBytes_.pop_front();
        ++firstChunk_;
        released = true;
    }
    if (released) fileChanged_.notify_all();
    // The first comparison keeps the unsigned subtraction from wrapping when `index` lies before
    // the queue.
    const auto there = [&] { return index >= firstChunk_ && index - firstChunk_ < fileBytes_.size(); };
    fileChanged_.wait_for(lock, timeout, [&] { return there() || ready_ || failed_; });
    FileChunk result;
    // Queued chunks come before the end mark, so data added ahead of setReady or setFailed is
    // still delivered.
    if (there())
        result.bytes = fileBytes_[index - firstChunk_];
    else if (ready_ || failed_) {
        result.ended = true;
        result.failed = failed_;
    }
    // After a timeout neither bytes nor an end has been set, and the caller can ask for the same
    // index again.
    return result;
}

}  // namespace tavrix
