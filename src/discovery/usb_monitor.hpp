#pragma once

// The platform's USB enumeration, as the hot-plug watcher needs it: first the complete
// list of attached devices, then one notice per device that came or went, and per
// interface node of a device that came or went (on Linux a USB device arrives before
// its hidraw nodes, and they go before it).

#include "discovery/support_table.hpp"
#include "runtime/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace qv {

struct UsbAttached {
    std::vector<UsbId> devices;
};
struct UsbConnected {
    UsbId device;
};
struct UsbDisconnected {
    UsbId device;
};
using UsbNotice = std::variant<UsbAttached, UsbConnected, UsbDisconnected>;

class UsbSubscription {
public:
    virtual ~UsbSubscription() = default;
    // Blocks for the next notice; nothing when `until` came first; an error once the
    // facility has stopped (or `stop`).
    virtual rt::Result<std::optional<UsbNotice>> receive(
        std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) = 0;
};

class UsbMonitor {
public:
    virtual ~UsbMonitor() = default;
    virtual rt::Result<std::unique_ptr<UsbSubscription>> subscribe() = 0;
};

// libudev: an enumeration of usb/usb_device, then the udev monitor.
std::shared_ptr<UsbMonitor> make_udev_monitor();

}  // namespace qv
