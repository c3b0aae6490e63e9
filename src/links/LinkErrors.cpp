/*
 * Builds the text of a two-part error from its marker and cause. The cause is rethrown and caught
 * again, since an exception_ptr gives no direct access to its exception.
 */
#include "links/LinkErrors.h"

#include "links/Disconnected.h"

namespace tavrix {

namespace {

std::string causeText(const std::exception_ptr& cause) {
    if (!cause) return "None";
    try {
        std::rethrow_exception(cause);
    } catch (const std::exception& e) {
        return errorKindName(e) + "('" + e.what() + "')";
    } catch (...) {
        return "Error('unknown error')";
    }
}

}  // namespace

// Gives, for example, ('reading single', TimeoutError('read serial timeout')). The base is
// initialised first, so the text is made before marker and cause are moved away.
ChainedError::ChainedError(std::string marker, std::exception_ptr cause)
    : std::runtime_error("('" + marker + "', " + causeText(cause) + ")"),
      marker_(std::move(marker)),
      cause_(std::move(cause)) {}

std::string errorKindName(const std::exception& e) {
    if (dynamic_cast<const Disconnected*>(&e)) return "Disconnected";
    if (dynamic_cast<const TimeoutError*>(&e)) return "TimeoutError";
    if (dynamic_cast<const DecodeError*>(&e)) return "DecodeError";
    if (dynamic_cast<const ChainedError*>(&e)) return "ChainedError";
    return "Error";
}

}  // namespace tavrix
