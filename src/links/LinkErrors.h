#pragma once
// Error kinds of the links besides Disconnected. General link errors with fixed texts
// ("no readsingle data", "write without begin_transaction", ...) are std::runtime_error.
#include <exception>
#include <stdexcept>
#include <string>

namespace tavrix {

// A link waited longer than its time-out ("read serial timeout", a silent TCP peer). A kind of
// its own so that callers can catch it apart from the general errors.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
};

// An answer that grew past the bound of a line answer.
class AnswerTooLong : public std::runtime_error {
public:
    explicit AnswerTooLong(const std::string& message) : std::runtime_error(message) {}
};

// An answer that is not valid UTF-8.
class DecodeError : public std::runtime_error {
public:
    explicit DecodeError(const std::string& message) : std::runtime_error(message) {}
};

// A general error with two parts: a marker text ("reading single", "checking response") and
// the error that caused it. Its text names the marker, the cause's kind and the cause's message.
class ChainedError : public std::runtime_error {
public:
    ChainedError(std::string marker, std::exception_ptr cause);

    const std::string& marker() const { return marker_; }
    const std::exception_ptr& cause() const { return cause_; }
    // Rethrows the cause (for callers that look at its kind).
    [[noreturn]] void rethrowCause() const { std::rethrow_exception(cause_); }

private:
    std::string marker_;
    std::exception_ptr cause_;
};

// Kind name of an error as shown in a two-part error's text ("Disconnected", "TimeoutError",
// "DecodeError", "ChainedError", "Error").
std::string errorKindName(const std::exception& e);

}  // namespace tavrix
