/*
 * Asks for the spectrum through the base class, whatever command the caller passed.
 */
#include "protocol/KX614ConnectionHelper.h"

namespace tavrix {

SpectrumList KX614ConnectionHelper::do_read_spectrum(bool add_to_Log, int timeout, const std::string&) {
    return connectionHelper::do_read_spectrum(add_to_Log, timeout, "#3;");
}

}  // namespace tavrix
