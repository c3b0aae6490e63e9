/*
 * Wraps another link and passes each call on, adding log lines and three rules: a limit on
 * silence, a limit on the length of a transaction, and a check that the meter's serial and type
 * stay the same. Both kinds of read refuse a link already ended, call the wrapped link, and then
 * either note that something was heard or test the silence limit. Silence and a changed identity
 * set a flag and close the wrapped link; the flag turns later reads and writes into Disconnected.
 * Each rule has its own mutex, released before the wrapped link is closed.
 */
#include "links/LoggingConnection.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/ErrorMessage.h"
#include "foundation/LogText.h"
#include "foundation/LoggerClass.h"
#include "links/Disconnected.h"
#include "links/LinkErrors.h"

namespace tavrix {

namespace {

// USB is left out of the prefix: serial 123 and type AB give "123 AB" there, and the kind's text
// comes before that on other links.
std::string kindPart(const ConnectionInterface& link) {
    connectionEnum kind = link.con_type();
    return kind == connectionEnum::USB ? std::string() : connectionEnumText(kind) + " ";
}

// Text command in its quoted, escaped form: as bytes are shown, without the leading b, and with
// printable non-ASCII characters written as themselves.
std::string textRepr(std::string_view text) {
    // Double quotes only when the text holds a single quote and no double quote.
    char quote = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
    std::string out(1, quote);
    static const char* hex = "0123456789abcdef";
    auto escapeByte = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\t') out += "\\t";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\\') out += "\\\\";
            else if (c == static_cast<unsigned char>(quote)) {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) escapeByte(c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte gives the length of the character. A stray continuation byte (0x80 to
        // 0xBF) gets 1 and is escaped below.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        bool whole = len > 1 && i + len <= text.size();
        for (std::size_t k = 1; whole && k < len; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // Only the one byte is escaped and the next is judged afresh, so a text cut off after E2
        // 82 ends in \xe2\x82 and a good character after a bad byte still shows.
        if (!whole) {
            escapeByte(c);
            ++i;
            continue;
        }
        // Masks the length bits off the lead byte, then adds six bits per continuation byte: C3 A9
        // gives 3, then 3 * 64 + 0x29 = 0xE9, which is written as itself; C2 AD gives 0xAD and is
        // escaped.
        unsigned cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // C1 controls, no-break space and soft hyphen are not printable.
        if (cp < 0xA1 || cp == 0xAD) escapeByte(static_cast<unsigned char>(cp));
        else out.append(text.substr(i, len));
        i += len;
    }
    out += quote;
    return out;
}

// The first failure of a series is an error line and the repeats are debug lines with their count.
// A read that succeeds sets the counter back to 0, so the next series starts with an error line
// again.
void logFailure(std::atomic<int>& counter, const std::string& line) {
    int count = ++counter;
    if (count == 1) logger().error(line);
    else logger().debug(line + " (repeated " + std::to_string(count) + "x)");
}

}  // namespace

// The wrapped link must not be null: the prefix asks it for its kind.
LoggingConnection::LoggingConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                                     std::string logSerial, std::string logType,
                                     LogEnablerPtr logCondition, std::size_t maxLogLen)
    : inner_(std::move(connectionInterface)),
      condition_(logCondition ? std::move(logCondition) : sharedCondition()),
      maxLogLen_(maxLogLen),
      logSerial_(std::move(logSerial)),
      logType_(std::move(logType)) {
    logPrefix_ = kindPart(*inner_) + logSerial_ + " " + logType_;
}

const LogEnablerPtr& LoggingConnection::sharedCondition() {
    // Made at first use and shared by the proxies built with a null logCondition, so turning it
    // off would silence the read and write lines of them all.
    static const LogEnablerPtr shared = std::make_shared<LogEnabler>();
    return shared;
}

void LoggingConnection::update_logging_info(const std::string& logSerial,
                                            const std::string& logType) {
    {
        std::lock_guard lock(infoMutex_);
        logSerial_ = logSerial;
        logType_ = logType;
        // Rebuilt under the same lock as its parts, so no log line pairs the new serial with the
        // old type.
        logPrefix_ = kindPart(*inner_) + logSerial_ + " " + logType_;
    }
    logger().info("Updated logging info - Serial: " + logSerial + ", Type: " + logType);
}

std::string LoggingConnection::logPrefix() const {
    std::lock_guard lock(infoMutex_);
    // A copy made under the lock; a reference would be read after the lock is gone, while
    // update_logging_info may be rewriting the text.
    return logPrefix_;
}
std::string LoggingConnection::linePrefix(std::size_t more) const {
    std::string line;
    std::lock_guard lock(infoMutex_);
    line.reserve(logPrefix_.size() + more);
    line += logPrefix_;
    return line;
}
std::string LoggingConnection::logSerial() const {
    std::lock_guard lock(infoMutex_);
    return logSerial_;
}
std::string LoggingConnection::logType() const {
    std::lock_guard lock(infoMutex_);
    return logType_;
}

void LoggingConnection::endWhenSilent(std::chrono::milliseconds limit, SteadyNow now) {
    std::lock_guard lock(silenceMutex_);
    silenceLimit_ = limit;
    now_ = std::move(now);
    // Silence counts from this call, so a link that was quiet before it still gets the whole
    // limit.
    lastHeard_ = now_();
}

void LoggingConnection::heard() {
    std::lock_guard lock(silenceMutex_);
    // Without a limit there is no clock to ask: now_ is empty then, and calling it would throw.
    if (silenceLimit_) lastHeard_ = now_();
}

void LoggingConnection::throwIfSilenced() const {
    if (silenced_.load() || identityBroken_.load()) throw Disconnected();
}

void LoggingConnection::holdIdentity(std::string serial, std::string type) {
    std::lock_guard lock(identityMutex_);
    heldSerial_ = std::move(serial);
    heldType_ = std::move(type);
}

void LoggingConnection::checkIdentity(const std::string& command, const std::string& answer) {
    // Only the two questions that name a meter: "#1,N?;" gives "#1,N<serial>;", "#1,U?;" gives
    // "#1,U<type>;". "?" is a meter that cannot tell yet, not another meter.
    const bool serialQuestion = command == "#1,N?;";
    if (!serialQuestion && command != "#1,U?;") return;
    const std::string head = serialQuestion ? "#1,N" : "#1,U";
    // An answer of another form, or one with nothing after the head, says nothing about identity.
    if (answer.size() <= head.size() || answer.compare(0, head.size(), head) != 0) return;
    // Drops the head and the closing character: "#1,NAB12;" has 9 characters, less 4 and 1 leaves
    // the 4 of "AB12".
    const std::string value = answer.substr(head.size(), answer.size() - head.size() - 1);
    if (value == "?") return;
    std::string held;
    {
        std::lock_guard lock(identityMutex_);
        if (!heldSerial_) return;
        held = serialQuestion ? *heldSerial_ : heldType_;
        // An empty held value matches anything, so a meter identified without a type is checked by
        // its serial alone.
        if (held.empty() || value == held || identityBroken_.load()) return;
        // Set under the lock, so one thread alone logs and closes, and set before the close, so
        // peerGone already tells of the end while the link is closing.
        identityBroken_ = true;
    }
    logger().warning(logPrefix() + (serialQuestion ? " gave the serial " : " gave the type ") + bytesRepr(value) +
                     " after it was identified as " + bytesRepr(held) + ": its session ends as a hang-up");
    inner_->close();
    throw Disconnected();
}

void LoggingConnection::failedExchange() {
    {
        std::lock_guard lock(silenceMutex_);
        if (!silenceLimit_ || silenced_.load()) return;
        // With a limit of 30 s, a failure 12 s after the last bytes returns here and the caller
        // carries on with its own error; from 30 s on the link is closed.
        if (now_() - lastHeard_ < *silenceLimit_) return;
        silenced_ = true;
    }
    logger().warning(logPrefix() + " answered nothing for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*silenceLimit_).count()) +
                     " s, link closed");
    inner_->close();
    throw Disconnected();
}

std::string LoggingConnection::read(int timeout) {
    throwIfSilenced();
    std::string chunk;
    try {
        // The cut time-out is worked out inside the try, so an exchange that ran out of time is
        // logged, counted and tested for silence like a failure of the link itself.
        chunk = inner_->read(exchangeTimeout(timeout));
    } catch (const Disconnected&) {
        logFailure(readErrorCount_, logPrefix() + " read: " + errorMessage(std::current_exception()));
        // The link has already ended, so the silence limit is not tested.
        throw;
    } catch (...) {
        logFailure(readErrorCount_, logPrefix() + " read: " + errorMessage(std::current_exception()));
        // When the limit is reached, this throws Disconnected in place of the error in hand;
        // otherwise the original error goes on to the caller.
        failedExchange();
        throw;
    }
    // An empty read is a time-out on the links that do not raise one.
    if (chunk.empty()) failedExchange();
    else heard();
    // Also reached by an empty read within the silence limit: it ends a series of errors though
    // nothing was heard.
    readErrorCount_ = 0;
    // Both switches are asked before the line is built, so a transfer with logging off does not
    // pay for formatting its chunks.
    if (*condition_ && LoggerClass::typeEnabled("readWrite")) {
        std::string line = linePrefix(chunk.size() + 16);
        line += " read: ";
        if (chunk.size() > maxLogLen_) {
            line += std::to_string(chunk.size());
            line += "bytes";
        } else {
            appendBytesRepr(line, chunk);
        }
        logger().infoType("readWrite", std::move(line));
    }
    return chunk;
}

void LoggingConnection::write(const LinkData& command, int timeout, bool add_to_Log) {
    throwIfSilenced();
    // A failure goes straight to the caller, without a log line here or a test for silence. The
    // line below is written only for a command the wrapped link accepted.
    inner_->write(command, timeout, add_to_Log);
    if (*condition_ && LoggerClass::typeEnabled("readWrite")) {
        std::string line = linePrefix(command.data.size() + 16);
        line += " write: ";
        if (command.isBytes) appendBytesRepr(line, command.data);
        else line += textRepr(command.data);
        logger().infoType("readWrite", std::move(line));
    }
}

std::string LoggingConnection::read_single(const std::string& command, bool add_to_Log,
                                           int timeout) {
    throwIfSilenced();
    std::string answer;
    try {
        answer = inner_->read_single(command, add_to_Log, timeout);
    } catch (const Disconnected&) {
        logFailure(readSingleErrorCount_, logPrefix() + " read_single: " + command + " -> " +
                                              errorMessage(std::current_exception()));
        throw;
    } catch (...) {
        logFailure(readSingleErrorCount_, logPrefix() + " read_single: " + command + " -> " +
                                              errorMessage(std::current_exception()));
        failedExchange();
        throw;
    }
    heard();
    readSingleErrorCount_ = 0;
    // Comes before the answer is logged or returned, so the caller gets Disconnected and not the
    // other meter's serial or type.
    checkIdentity(command, answer);
    if (*condition_ && LoggerClass::typeEnabled("readWrite")) {
        std::string line = linePrefix(command.size() + answer.size() + 32);
        line += " read_single: ";
        line += command;
        line += " -> ";
        // At exactly the bound only the size is shown: with 500, an answer of 500 bytes is logged
        // as "500", while read still prints a chunk of that length.
        if (answer.size() < maxLogLen_) {
            line += "bytearray(";
            appendBytesRepr(line, answer);
            line += ')';
        } else {
            line += std::to_string(answer.size());
        }
        logger().infoType("readWrite", std::move(line));
    }
    return answer;
}

// A transaction already open has no start time, so the limit first applies to the next one.
void LoggingConnection::limitExchanges(std::chrono::milliseconds limit, SteadyNow now) {
    std::lock_guard lock(exchangeMutex_);
    exchangeLimit_ = limit;
    exchangeNow_ = std::move(now);
}

void LoggingConnection::begin_transaction() {
    inner_->begin_transaction();
    // Timed from when the link is ours: the wait for it is not part of the exchange.
    std::lock_guard lock(exchangeMutex_);
    if (exchangeLimit_) exchangeStart_ = exchangeNow_();
}

void LoggingConnection::end_transaction() {
    {
        std::lock_guard lock(exchangeMutex_);
        // Cleared while the transaction is still ours. After the wrapped link is released, another
        // thread may begin its own, and a late reset would wipe that one's start.
        exchangeStart_.reset();
    }
    inner_->end_transaction();
}

int LoggingConnection::exchangeTimeout(int timeout) {
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(exchangeMutex_);
        // No limit was set or no transaction is open: the time-out stays as given.
        if (!exchangeLimit_ || !exchangeStart_) return timeout;
        limit = *exchangeLimit_;
        // Rounded up, so a last fraction of a millisecond counts as 1 and not as used up. With a
        // limit of 10000 ms and 9400 gone, 600 are left: a time-out of 1000 becomes 600, one of
        // 200 stays.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*exchangeStart_ + limit - exchangeNow_()).count();
        if (left > 0) return static_cast<int>(std::min<long long>(timeout, left));
    }
    // Logged as every failed read is: once, then counted.
    throw TimeoutError("one exchange took longer than " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
}

void LoggingConnection::close() { inner_->close(); }

void LoggingConnection::clear_queue() {
    logger().warning("clearing queue");
    inner_->clear_queue();
}

int LoggingConnection::defaultTimeout() const { return inner_->defaultTimeout(); }
int LoggingConnection::bufferSize() const { return inner_->bufferSize(); }
connectionEnum LoggingConnection::con_type() const { return inner_->con_type(); }
std::shared_ptr<UsbDevice> LoggingConnection::dev() const { return inner_->dev(); }

bool LoggingConnection::peerGone() const {
    // Either rule's flag is enough; the wrapped link is asked only when neither has ended it.
    return silenced_.load() || identityBroken_.load() || inner_->peerGone();
}

}  // namespace tavrix
