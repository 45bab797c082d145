#include "linux_model.hpp"

using namespace std::chrono_literals;

namespace sim {

// The device now, its nodes 30 ms later (or as `node=` says), the seat's access with them
// (or as `grant=` says: a delay, or "never" until a `grant` command).
void LinuxModel::plug(const std::shared_ptr<Device>& shared, const Schedule& schedule) {
    const auto& options = shared->options;
    const auto plug_number = shared->plugs;
    const auto nodes_at = Clock::now() + options.millis("node", 30ms);
    const auto grant = options.text("grant", "0");
    usb_->connect(shared->id);
    // Steps hold the device: one that was unplugged meanwhile is told by its plug number.
    schedule(nodes_at, [this, shared, plug_number, granted = grant == "0"] {
        if (shared->plugs != plug_number) return;
        for (const auto& interface : shared->interfaces) {
            shared->paths.push_back(hid_->plug(interface, granted));
            usb_->connect(shared->id, true);
        }
    });
    if (grant != "0" && grant != "never")
        schedule(nodes_at + options.millis("grant", 0ms), [this, shared, plug_number] {
            if (shared->plugs != plug_number) return;
            for (const auto& path : shared->paths) hid_->grant(path);
        });
}

// Nodes first, then the device, as the kernel reports a removal.
void LinuxModel::unplug(Device& device) {
    for (auto it = device.paths.rbegin(); it != device.paths.rend(); ++it) {
        hid_->unplug(*it);
        usb_->disconnect(device.id, true);
    }
    device.paths.clear();
    usb_->disconnect(device.id);
}

std::string LinuxModel::paths(const Device& device) {
    std::string answer = "ok";
    for (const auto& path : device.paths) answer += " " + path;
    return answer;
}

std::string LinuxModel::grant(const Device& device) {
    for (const auto& path : device.paths) hid_->grant(path);
    return "ok";
}

}  // namespace sim
