#pragma once

// Linux's side of the simulation, behind the service's HID seam as hidapi on hidraw is:
// every interface of a plugged device is a node, /dev/hidrawN with the lowest free N
// (a node a device just left is the next one's), or a fixed name; enumeration lists only
// nodes that exist; opening a node fails with "Permission denied" until the seat's
// access is granted; a handle of a node that went away fails every call, also when the
// node's name has been taken by another device since.

#include "firmware.hpp"
#include "hid/hid_backend.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class SimulatedBus final : public qv::HidBackend {
public:
    // Makes a node for the interface: the interface's own path if it has one, else the
    // lowest free /dev/hidrawN. Returns the node's path.
    std::string plug(std::shared_ptr<SimInterface> interface, bool granted = true);
    void unplug(const std::string& path);
    void grant(const std::string& path);

    std::vector<qv::HidInterface> enumerate() override;
    rt::Result<std::unique_ptr<qv::HidHandle>> open(const std::string& raw_path) override;

private:
    struct Node {
        std::shared_ptr<SimInterface> interface;
        qv::HidInterface description;  // as enumerated: path and instance filled in
        bool granted = true;
    };

    std::mutex lock_;  // guards the fields below
    std::map<std::string, Node> nodes_;
    std::vector<std::string> order_;  // node paths in the order they were made
    unsigned next_hid_device_ = 1;    // the kernel numbers HID devices anew at every plug
};

}  // namespace sim
