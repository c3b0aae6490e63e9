/*
 * Turns a libusb error code into exception text and, on request, into an errno. The two mappings
 * are separate, so a code can have a number without a text of its own: -9 reads "USB error -9" yet
 * gives EPIPE.
 */
#include "links/UsbBackend.h"

#include <cerrno>

namespace tavrix {

UsbError::UsbError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

// The lambda runs before the members are set, so it captures the parameter `code` and not code_.
UsbError::UsbError(int code)
    : UsbError(code, [code] {
          switch (code) {
              case kNoDevice: return std::string("[Errno 19] No such device (it may have been disconnected)");
              case kBusy: return std::string("[Errno 16] Resource busy");
              case kTimeout: return std::string("[Errno 110] Operation timed out");
              default: return "USB error " + std::to_string(code);
          }
      }()) {}

int UsbError::errnoValue() const {
    switch (code_) {
        case -1: return EIO;
        case -2: return EINVAL;
        case -3: return EACCES;
        case kNoDevice: return ENODEV;
        case -5: return ENOENT;
        case kBusy: return EBUSY;
        case kTimeout: return ETIMEDOUT;
        case -8: return EOVERFLOW;
        case -9: return EPIPE;
        case -10: return EINTR;
        case -11: return ENOMEM;
        case -12: return ENOSYS;
        default: return 0;
    }
}

}  // namespace tavrix
