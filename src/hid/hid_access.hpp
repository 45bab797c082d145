#pragma once

#include "hid/device_info.hpp"
#include "hid/hid_backend.hpp"
#include "runtime/result.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace qv {

// Says as what (if at all) an interface is opened: each kind at most once, in the order
// Keyboard, Vendor, Boot.
using Classifier = std::function<std::vector<InterfaceKind>(const HidInterface&)>;

// The process's access to the HID stack. Enumeration is the registry's (one thread: hidapi
// keeps state of its own there); every interface's owner opens its own node.
class HidAccess {
public:
    explicit HidAccess(std::shared_ptr<HidBackend> backend) : backend_(std::move(backend)) {}

    // Every interface the classifier accepts, once per kind, in library order.
    std::vector<DeviceInfo> enumerate(const Classifier& classify);
    rt::Result<std::unique_ptr<HidHandle>> open(const DeviceInfo& info);

private:
    std::shared_ptr<HidBackend> backend_;
};

}  // namespace qv
