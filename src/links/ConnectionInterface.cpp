#include "links/ConnectionInterface.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>

#include "links/LinkErrors.h"

namespace tavrix {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
void checkUtf8(std::string_view s) {
    std::size_t i = 0;
    auto fail = [&](const char* why) {
        throw DecodeError("'utf-8' codec can't decode byte 0x" +
                          [&] {
                              static const char* hex = "0123456789abcdef";
                              unsigned char c = static_cast<unsigned char>(s[i]);
                              return std::string{hex[c >> 4], hex[c & 15]};
                          }() +
                          " in position " + std::to_string(i) + ": " + why);
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else fail("invalid start byte");
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= s.size()) fail("unexpected end of data");
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) fail("invalid continuation byte");
        }
        i += len;
    }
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

// A peer that streams past every answer's bound is not a meter answering: a dial-in link is
// dropped (the meter may dial in again), or the rest of the stream would be read as the next
// answers. A wired link stays for the meter behind it.
void dropStreamingPeer(ConnectionInterface& link) {
    if (link.con_type() == connectionEnum::TCP) link.close();
}

}  // namespace

ConnectionInterface::ConnectionInterface(int defaultTimeout, int bufferSize)
    : defaultTimeout_(defaultTimeout), bufferSize_(bufferSize) {
    if (bufferSize <= 0) throw std::runtime_error("bufferSize must be positive");
}

std::string ConnectionInterface::read_single(const std::string& command, bool /*add_to_Log*/,
                                             int timeout) {
    begin_transaction();
    std::string answer;
    try {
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
    } catch (const AnswerTooLong&) {
        end_transaction();
        dropStreamingPeer(*this);
        throw;
    } catch (...) {
        end_transaction();
        throw;
    }
    end_transaction();
    return answer;
}

std::string ConnectionInterface::readUntilSemicolon(const std::string& command, int timeout) {
    begin_transaction();
    std::string answer;
    try {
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
    } catch (const AnswerTooLong&) {
        end_transaction();
        dropStreamingPeer(*this);
        throw;
    } catch (...) {
        end_transaction();
        throw;
    }
    end_transaction();
    return answer;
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
