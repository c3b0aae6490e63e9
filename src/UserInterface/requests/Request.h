#pragma once
// The envelope of one client request and of its answer, shared by every front end and every
// request action: the command as sent, the response being built, errors, warnings, the
// answer's header pairs and, for a file answer, the streamed chunks.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/JsonText.h"

namespace tavrix {

// For request and WebSocket log lines: every member named "token" or "keyFile", or with
// "password" in its name in any case, at any depth, gets "********" in place of its value.
void maskRequestSecrets(Json& value);

// Front ends hold a request in a shared_ptr: a transfer thread that streams a file answer
// keeps its request alive with shared_from_this().
class Request : public std::enable_shared_from_this<Request> {
public:
    using Header = std::pair<std::string, std::string>;

    // `command` is the parsed client object; the request keeps its own copy, so a stored
    // channel entry is never changed by it. Throws std::invalid_argument when `command` is
    // not an object or has no "Request".
    // `isWebsocket`: the request came over a WebSocket connection or from a channel of
    // periodic requests (only WebSocket-only actions look at it).
    // `trusted`: the caller passes every token level without a token (channel rounds, and
    // WebSocket frames that the WebSocket front end vouches for).
    explicit Request(Json command, std::optional<std::string> clientIP = std::nullopt,
                     bool isWebsocket = false, bool trusted = false);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const bool isWebsocket;
    const bool trusted;
    // The command exactly as the client sent it: the value of "Echo".
    const Json clientCommand;
    // The command the actions read ("Request", "Params", "token"); a "Params" that is not an
    // object has been removed from it.
    Json command;
    // The caller's address; none for channel requests.
    const std::optional<std::string> clientIp;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;

    // Merges `ndict` into the response, nested under `keyPath` when one is given (then
    // `ndict` may be any value). A failure becomes an error of the request, never a throw.
    void add_to_Response(Json ndict, std::initializer_list<std::string_view> keyPath = {});
    // The response being built (not a copy, not completed).
    Json& get_response() { return response_; }
    const Json& get_response() const { return response_; }

    void process_errors();
    void process_warnings();
    // Warnings, then "Status"/"StatusMessage", then "Echo" when the setting `echo` is true.
    void process_response();
    void processEcho(bool addEcho = true);
    // Replaces the echo step for this request by one that adds nothing.
    void disableEcho() { echoDisabled_ = true; }
    // Completes the response and returns its JSON text (UTF-8, ASCII-escaped).
    std::string get_response_to_send();

    // Merges `d2` into `d1`: objects under the same key merge to any depth, every other
    // value replaces what was there (a new key goes to the end).
    static void Response_update(Json& d1, Json d2);

    // Removes and returns the first header pair of the answer; none when there is none left.
    std::optional<Header> getHeader();

    // Text forms for log lines: secrets masked, uploaded file contents shown as their length.
    std::string text() const;
    std::string responseText() const;

    // File answers. The action calls setResponseFile before its transfer starts; the transfer
    // appends the chunks in file order and then calls setReady (or setFailed when the file
    // could not be sent whole). The front end reads the chunks by position, and a chunk is let
    // go once the next is asked for, so an answer holds about `fileQueueBytes` whatever the
    // file's size.
    static constexpr std::size_t fileQueueBytes = 256 * 1024;
    // `length`: the answer's exact length where it is known before the transfer starts. The
    // type follows the name's extension.
    void setResponseFile(std::string_view filename = "file", std::optional<std::uint64_t> length = std::nullopt);
    bool isFile() const { return isFile_; }
    // Waits while the unread chunks hold `fileQueueBytes` or more. False, and the chunk is
    // dropped, once the reader has gone (abandonFile): the transfer should stop.
    bool appendFileBytes(std::string chunk);
    void setReady();
    // `error`: the failure in words, sent as the answer's error where the front end still can.
    void setFailed(std::string error = {});
    bool isReady() const;
    // The front end will read no more chunks (the client has gone or the answer has ended);
    // a transfer waiting to append is released.
    void abandonFile();
    bool fileAbandoned() const;
    // The failure given to setFailed; empty when none was given.
    std::string fileFailure() const;

    struct FileChunk {
        std::shared_ptr<const std::string> bytes;  // the chunk at the position asked for
        bool ended = false;                        // no chunk there and the transfer has ended
        bool failed = false;                       // ... and it ended with setFailed
    };
    // The chunk at `index` when it is there; otherwise waits up to `timeout` for it or for
    // the end of the transfer. Seeing `ended` means every chunk before `index` was read.
    // Asking for `index` lets go of every chunk before it: those cannot be asked for again.
    FileChunk waitFileChunk(std::size_t index, std::chrono::milliseconds timeout);

private:
    Json response_;
    std::vector<Header> headers_;
    bool echoDisabled_ = false;
    bool isFile_ = false;

    mutable std::mutex fileMutex_;
    mutable std::condition_variable fileChanged_;
    std::deque<std::shared_ptr<const std::string>> fileBytes_;
    std::size_t firstChunk_ = 0;  // the position of fileBytes_.front()
    std::size_t queuedBytes_ = 0;
    bool ready_ = false;
    bool failed_ = false;
    bool abandoned_ = false;
    std::string failure_;
};

}  // namespace tavrix
