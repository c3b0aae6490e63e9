/*
 * Rethrows the stored exception to learn its type, as an exception_ptr cannot be inspected
 * directly.
 */
#include "foundation/ErrorMessage.h"

namespace tavrix {

std::string errorMessage(const std::exception_ptr& e, const char* unknown) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return unknown;
    }
}

}  // namespace tavrix
