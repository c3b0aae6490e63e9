#include "links/ConnectionInterface.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <stdexcept>

#include "foundation/Utf8.h"
#include "links/LinkErrors.h"

namespace tavrix {

namespace {

// An answer that is no UTF-8 fails with the text the meter's other peers have always seen.
void checkUtf8(std::string_view s) {
    const auto fault = utf8Fault(s);
    if (!fault) return;
    static const char* const why[] = {"invalid start byte", "invalid continuation byte", "unexpected end of data"};
    static const char* const hex = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(s[fault->start]);
    throw DecodeError("'utf-8' codec can't decode byte 0x" + std::string{hex[c >> 4], hex[c & 15]} + " in position " +
                      std::to_string(fault->start) + ": " + why[static_cast<int>(fault->kind)]);
}

// The first `n` characters of UTF-8 text (fewer when it is shorter).
std::string_view firstChars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < s.size(); ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

// The bounds of one line answer: its size, and its whole time from the command on. Past
// either the exchange fails and what was read goes with it.
class AnswerBound {
public:
    explicit AnswerBound(int timeout)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout, 0)) +
                    ConnectionInterface::lineAnswerGrace) {}

    // The wait of the next read: `wanted`, or what is left of the answer's time when less.
    int wait(int wanted) const {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
        if (left <= 0) throw TimeoutError("answer not complete in time");
        return static_cast<int>(std::min<long long>(wanted, left));
    }
    void append(std::string& answer, const std::string& chunk) const {
        if (answer.size() + chunk.size() > ConnectionInterface::lineAnswerLimit)
            throw AnswerTooLong("answer longer than " + std::to_string(ConnectionInterface::lineAnswerLimit) +
                                " bytes");
        answer += chunk;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
};

// One line exchange under the link's lock, released however it ends. A peer that streams past
// every answer's bound is not a meter answering: a dial-in link is dropped (the meter may dial
// in again), or the rest of the stream would be read as the next answers. A wired link stays
// for the meter behind it.
template <class Exchange>
std::string inTransaction(ConnectionInterface& link, Exchange&& exchange) {
    link.begin_transaction();
    std::string answer;
    try {
        answer = exchange();
    } catch (const AnswerTooLong&) {
        link.end_transaction();
        if (link.con_type() == connectionEnum::TCP) link.close();
        throw;
    } catch (...) {
        link.end_transaction();
        throw;
    }
    link.end_transaction();
    return answer;
}

}  // namespace

ConnectionInterface::ConnectionInterface(int defaultTimeout, int bufferSize)
    : defaultTimeout_(defaultTimeout), bufferSize_(bufferSize) {
    if (bufferSize <= 0) throw std::runtime_error("bufferSize must be positive");
}

std::string ConnectionInterface::read_single(const std::string& command, bool /*add_to_Log*/,
                                             int timeout) {
    return inTransaction(*this, [&] {
        std::string answer;
        const AnswerBound bound(timeout);
        write(LinkData(command), timeout, false);
        const std::size_t full = static_cast<std::size_t>(bufferSize());
        while (true) {
            std::string chunk = read(bound.wait(timeout));
            bound.append(answer, chunk);
            if (!chunk.empty()) {
                if (chunk.size() < full) break;
                if (chunk.back() == ';') {
                    // A full chunk may end in ";" by chance in the middle of an answer.
                    std::string tail = read(bound.wait(1));
                    if (tail.empty()) break;
                    bound.append(answer, tail);
                }
                continue;
            }
            if (!answer.empty()) break;
            // Only the very first read is given a second chance.
            std::string again = read(bound.wait(timeout));
            if (again.empty()) throw std::runtime_error("no readsingle data");
            bound.append(answer, again);
            if (again.size() < full) break;
        }
        return answer;
    });
}

std::string ConnectionInterface::readUntilSemicolon(const std::string& command, int timeout) {
    return inTransaction(*this, [&] {
        std::string answer;
        const AnswerBound bound(timeout);
        write(LinkData(command), timeout, false);
        int noReadCount = 0;
        while (answer.empty() || answer.back() != ';') {
            std::string chunk = read(bound.wait(noReadCount == 0 ? timeout : 200));
            bound.append(answer, chunk);
            if (!chunk.empty()) {
                noReadCount = 0;
                continue;
            }
            if (++noReadCount > 2) {
                if (answer.empty()) throw std::runtime_error("no readsingle data");
                break;
            }
        }
        return answer;
    });
}

void ConnectionInterface::boundWaits(WaitBound bound) {
    const auto ms = [](std::chrono::milliseconds d, int least) {
        return static_cast<int>(std::clamp<long long>(d.count(), least, std::numeric_limits<int>::max()));
    };
    readBoundMs_ = ms(bound.read, 1);
    pauseBoundMs_ = ms(bound.pause, 0);
}

int ConnectionInterface::boundedRead(int wanted) const {
    const int most = readBoundMs_;
    if (most < 0) return wanted;
    return wanted < 0 ? most : std::min(wanted, most);
}

std::chrono::milliseconds ConnectionInterface::boundedPause(std::chrono::milliseconds wanted) const {
    const int most = pauseBoundMs_;
    return most < 0 ? wanted : std::min(wanted, std::chrono::milliseconds(most));
}

bool ConnectionInterface::checkResponse(std::string_view command, std::string_view response) {
    return firstChars(command, 2) == firstChars(response, 2);
}

std::string ConnectionInterface::read_singleStr(const std::string& command, bool add_to_Log,
                                                int timeout) {
    std::string answer = read_single(command, add_to_Log, timeout);
    try {
        checkUtf8(answer);
        if (checkResponse(command, answer)) return answer;
        clear_queue();
        throw std::runtime_error("checkResponse failed");
    } catch (...) {
        std::exception_ptr cause = std::current_exception();
        clear_queue();
        throw ChainedError("reading single", cause);
    }
}

}  // namespace tavrix
