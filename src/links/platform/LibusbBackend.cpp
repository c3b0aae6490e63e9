/*
 * Implements the USB backend over libusb. shared() gives out backends over one common context, and
 * devicesOfVendor() wraps the matching devices, each of which holds the context too, so libusb
 * shuts down only after the last backend and device are gone. A device opens its handle when first
 * needed, and transfers claim interface 0 beforehand. Negative libusb codes passed to check()
 * become UsbError.
 */
#include "links/platform/LibusbBackend.h"

#include <libusb-1.0/libusb.h>

#include <mutex>

namespace tavrix {

struct LibusbBackend::Context {
    libusb_context* ctx = nullptr;
    ~Context() {
        if (ctx) libusb_exit(ctx);
    }
};

namespace {

// Zero and positive codes pass, which kernelDriverActive() relies on, as its 1 is an answer and
// not an error.
void check(int rc) {
    if (rc < 0) throw UsbError(rc, std::string("[libusb] ") + libusb_strerror(rc));
}

// One libusb device. The handle is opened on first use and kept for as long as a link holds
// the device; interface 0 is claimed before the first transfer.
class LibusbDevice : public UsbBackendDevice {
public:
    // Takes a reference of its own, so the device outlives the list it was found in.
    LibusbDevice(std::shared_ptr<void> context, libusb_device* dev)
        : UsbBackendDevice(libusb_get_device_address(dev), libusb_get_bus_number(dev)),
          context_(std::move(context)),
          dev_(libusb_ref_device(dev)) {}

    // The order is fixed: release the interface, close the handle, then drop the device reference.
    // The context is a member and is let go after this body, so libusb_exit() cannot come before
    // them.
    ~LibusbDevice() override {
        if (handle_) {
            if (claimed_) libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        libusb_unref_device(dev_);
    }

    // Selects the first configuration by its bConfigurationValue, which need not equal its index
    // 0. The value is copied out before the descriptor is freed.
    void setConfiguration() override {
        libusb_config_descriptor* config = nullptr;
        check(libusb_get_config_descriptor(dev_, 0, &config));
        int value = config->bConfigurationValue;
        libusb_free_config_descriptor(config);
        check(libusb_set_configuration(handle(), value));
    }

    // Keeps nothing of the descriptor; the call serves as a probe that throws if the active
    // configuration cannot be read.
    void readActiveConfiguration() override {
        libusb_config_descriptor* config = nullptr;
        check(libusb_get_active_config_descriptor(dev_, &config));
        libusb_free_config_descriptor(config);
    }

    std::vector<std::uint8_t> interface0Endpoints() override {
        libusb_config_descriptor* config = nullptr;
        check(libusb_get_active_config_descriptor(dev_, &config));
        std::vector<std::uint8_t> endpoints;
        bool found = false;
        for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
            const libusb_interface& itf = config->interface[i];
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                // Matches the interface by its own number, not by its place in the array.
                if (alt.bInterfaceNumber != 0 || alt.bAlternateSetting != 0) continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                    endpoints.push_back(alt.endpoint[e].bEndpointAddress);
                found = true;
                break;
            }
        }
        // Freed before the throw below, so the failing path does not leak it.
        libusb_free_config_descriptor(config);
        if (!found) throw std::runtime_error("no interface 0 with alternate setting 0");
        return endpoints;
    }

    bool kernelDriverActive(int interfaceNumber) override {
        int rc = libusb_kernel_driver_active(handle(), interfaceNumber);
        check(rc);
        return rc == 1;
    }

    void detachKernelDriver(int interfaceNumber) override {
        check(libusb_detach_kernel_driver(handle(), interfaceNumber));
    }

    void bulkWrite(std::uint8_t endpoint, std::string_view data, int timeoutMs) override {
        claim();
        int transferred = 0;
        // libusb takes a non-const buffer for both directions, hence the copy of the read-only
        // data.
        std::string copy(data);
        check(libusb_bulk_transfer(handle(), endpoint, reinterpret_cast<unsigned char*>(copy.data()),
                                   static_cast<int>(copy.size()), &transferred,
                                   static_cast<unsigned>(timeoutMs)));
    }

    std::string bulkRead(std::uint8_t endpoint, int size, int timeoutMs) override {
        claim();
        std::string buffer(static_cast<std::size_t>(size), '\0');
        int transferred = 0;
        int rc = libusb_bulk_transfer(handle(), endpoint, reinterpret_cast<unsigned char*>(buffer.data()),
                                      size, &transferred, static_cast<unsigned>(timeoutMs));
        // A time-out that brought part of a packet still counts as a time-out.
        check(rc);
        // Cut to what arrived: with a size of 64 and 10 bytes received, the result has 10 bytes.
        buffer.resize(static_cast<std::size_t>(transferred));
        return buffer;
    }

private:
    // The lock makes threads that arrive together open the device once. A failed open throws and
    // leaves the handle null, so the next call tries again.
    libusb_device_handle* handle() {
        std::lock_guard lock(mutex_);
        if (!handle_) check(libusb_open(dev_, &handle_));
        return handle_;
    }
    void claim() {
        // Fetched before locking: handle() takes the same non-recursive mutex and would deadlock
        // inside the lock.
        libusb_device_handle* h = handle();
        std::lock_guard lock(mutex_);
        if (claimed_) return;
        check(libusb_claim_interface(h, 0));
        claimed_ = true;
    }

    std::shared_ptr<void> context_;  // keeps libusb alive while the device lives
    libusb_device* dev_;
    std::mutex mutex_;
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
};

}  // namespace

std::shared_ptr<LibusbBackend> LibusbBackend::shared() {
    static std::mutex mutex;
    // Weak, so this static does not keep libusb running; once all users are gone, the next call
    // starts a new context.
    static std::weak_ptr<Context> current;
    std::lock_guard lock(mutex);
    std::shared_ptr<Context> context = current.lock();
    if (!context) {
        context = std::make_shared<Context>();
        int rc = libusb_init(&context->ctx);
        if (rc < 0) {
            // Keeps the destructor from calling libusb_exit() for a context that never started.
            context->ctx = nullptr;
            throw UsbBackendUnavailable(std::string("libusb could not start: ") + libusb_strerror(rc));
        }
        current = context;
    }
    return std::shared_ptr<LibusbBackend>(new LibusbBackend(context));
}

LibusbBackend::LibusbBackend(std::shared_ptr<Context> context) : context_(std::move(context)) {}
LibusbBackend::~LibusbBackend() = default;

std::vector<std::shared_ptr<UsbBackendDevice>> LibusbBackend::devicesOfVendor(std::uint16_t vendorId) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context_->ctx, &list);
    if (n < 0) check(static_cast<int>(n));
    std::vector<std::shared_ptr<UsbBackendDevice>> found;
    try {
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor desc{};
            // A device whose descriptor cannot be read is skipped and does not fail the whole
            // listing.
            if (libusb_get_device_descriptor(list[i], &desc) < 0) continue;
            if (desc.idVendor != vendorId) continue;
            found.push_back(std::make_shared<LibusbDevice>(context_, list[i]));
        }
    } catch (...) {
        libusb_free_device_list(list, 1);
        throw;
    }
    // The 1 also drops the list's reference on each device; the wrapped ones live on through their
    // own.
    libusb_free_device_list(list, 1);
    return found;
}

}  // namespace tavrix
