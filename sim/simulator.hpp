#pragma once

// A bench of simulated keyboards that a script drives with one-line commands (see
// `command`). Plugging a keyboard puts its interfaces on the HID bus and tells the USB
// bus, as a real keyboard would.

#include "simulated_hid.hpp"
#include "simulated_usb.hpp"

#include <map>
#include <string>

namespace sim {

class Simulator {
public:
    Simulator();

    std::shared_ptr<SimulatedBus> hid_bus() const { return hid_; }
    std::shared_ptr<SimulatedUsb> usb_bus() const { return usb_; }

    // One command line in, one answer line out: "ok[ ...]" or "err <why>".
    //   keyboard NAME [vid=HEX] [pid=HEX] [id=HEX] [effect=HEX] [vendor=0|1]
    //   receiver NAME [vid=HEX] [pid=HEX] [id=HEX] [effect=HEX] [battery=N] [polls=N] [vendor=0|1]
    //   boot NAME [vid=HEX] [pid=HEX]
    //   unplug NAME | power NAME on|off | battery NAME N | polls NAME N
    //   report NAME HEX...          an input report on NAME's vendor interface
    //   frames NAME                 the frames NAME's command interface received, as hex
    //   clear NAME                  forget them
    //   paths NAME                  the HID paths of NAME's interfaces
    std::string command(const std::string& line);

    // The command (or boot) interface of a plugged device, for in-process tests.
    std::shared_ptr<SimInterface> command_interface(const std::string& name);

private:
    struct Device {
        qv::UsbId id;
        std::shared_ptr<SimInterface> command;      // keyboard, receiver or boot interface
        std::shared_ptr<VendorInterface> vendor;     // may be absent
        std::shared_ptr<Receiver> receiver;          // receivers only
    };

    std::shared_ptr<SimulatedBus> hid_ = std::make_shared<SimulatedBus>();
    std::shared_ptr<SimulatedUsb> usb_ = std::make_shared<SimulatedUsb>();
    std::mutex lock_;  // guards devices_
    std::map<std::string, Device> devices_;
};

}  // namespace sim
