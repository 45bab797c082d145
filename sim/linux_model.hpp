#pragma once

// Linux's side of the simulation, as the service sees it through its HID seam and its
// USB monitor: plugging a device goes as on Linux, the USB device arrives, its hidraw
// nodes a little later, the seat's access to them after that (by default with the
// nodes); unplugging removes the nodes, then the device.

#include "hid_bus.hpp"
#include "simulator.hpp"
#include "usb_bus.hpp"

namespace sim {

class LinuxModel final : public Port {
public:
    std::shared_ptr<SimulatedBus> hid_bus() const { return hid_; }
    std::shared_ptr<SimulatedUsb> usb_bus() const { return usb_; }

    void plug(const std::shared_ptr<Device>& device, const Schedule& schedule) override;
    void unplug(Device& device) override;
    std::string paths(const Device& device) override;
    std::string grant(const Device& device) override;

private:
    std::shared_ptr<SimulatedBus> hid_ = std::make_shared<SimulatedBus>();
    std::shared_ptr<SimulatedUsb> usb_ = std::make_shared<SimulatedUsb>();
};

}  // namespace sim
