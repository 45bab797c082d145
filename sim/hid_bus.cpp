/*
 * Simulates hidraw nodes for the service's HID seam. `plug` gives each interface a node path (its
 * own, or the lowest free /dev/hidrawN) and a fresh kernel-style instance name. Nodes are kept in
 * a map, plus a list in creation order that `enumerate` follows. `open` checks that the node
 * exists and is granted, then returns a `SimHandle` tied to that interface for good. All bus
 * methods take the bus's one lock.
 */
#include "hid_bus.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

// An open node. The interface is the one plugged when it was opened, so a handle never
// reaches a device that took the node's name later.
class SimHandle final : public qv::HidHandle {
public:
    // Counting itself with `opened(+1)` here and `opened(-1)` in the destructor makes the node
    // count as open exactly while some handle lives.
    SimHandle(std::shared_ptr<SimInterface> interface, std::string instance)
        : interface_(std::move(interface)), instance_(std::move(instance)) {
        interface_->opened(+1);
    }
    ~SimHandle() override { interface_->opened(-1); }

    rt::Result<std::size_t> send_feature_report(std::span<const std::uint8_t> report) override {
        return interface_->set_feature(report);
    }
    rt::Result<std::size_t> get_feature_report(std::span<std::uint8_t> report) override {
        return interface_->get_feature(report);
    }
    // The handle's own flag is passed by reference, so `interrupt` on this handle ends only this
    // handle's read.
    rt::Result<std::size_t> read(std::span<std::uint8_t> report) override {
        return interface_->read(report, interrupted_);
    }
    void interrupt() override { interface_->interrupt(interrupted_); }
    std::string instance() const override { return instance_; }

private:
    std::shared_ptr<SimInterface> interface_;
    std::string instance_;
    bool interrupted_ = false;  // guarded by the interface's lock
};

}  // namespace

std::string SimulatedBus::plug(std::shared_ptr<SimInterface> interface, bool granted) {
    std::lock_guard guard(lock_);
    auto description = interface->description();
    if (description.raw_path.empty()) {
        // Lowest free N: with /dev/hidraw0 and /dev/hidraw2 taken, this picks /dev/hidraw1, so a
        // name freed by an unplug is handed out again.
        for (unsigned n = 0;; ++n) {
            auto path = "/dev/hidraw" + std::to_string(n);
            if (!nodes_.count(path)) {
                description.raw_path = path;
                break;
            }
        }
    }
    // vid 0xFFF0, pid 0x0001 and counter 1 give "/sys/devices/simulated/0003:FFF0:0001.0001". The
    // counter rises at every plug, so replugging the same interface yields a new instance.
    char instance[96];
    std::snprintf(instance, sizeof instance, "/sys/devices/simulated/0003:%04X:%04X.%04X", description.vid,
                  description.pid, next_hid_device_++);
    description.instance = instance;
    const auto path = description.raw_path;
    // The displaced interface is detached so its old handles fail, and its path leaves `order_` so
    // the new node is listed last.
    if (auto old = nodes_.find(path); old != nodes_.end()) {  // a node of that name is replaced
        old->second.interface->detach();
        std::erase(order_, path);
    }
    // The stored description is the local copy with path and instance filled in; the interface's
    // own `description()` keeps what it was built with.
    nodes_[path] = Node{std::move(interface), description, granted};
    order_.push_back(path);
    return path;
}

// Unknown paths are ignored. Detaching before erasing makes handles still holding the interface
// fail.
void SimulatedBus::unplug(const std::string& path) {
    std::lock_guard guard(lock_);
    auto found = nodes_.find(path);
    if (found == nodes_.end()) return;
    found->second.interface->detach();
    nodes_.erase(found);
    std::erase(order_, path);
}

void SimulatedBus::grant(const std::string& path) {
    std::lock_guard guard(lock_);
    if (auto found = nodes_.find(path); found != nodes_.end()) found->second.granted = true;
}

std::vector<qv::HidInterface> SimulatedBus::enumerate() {
    std::lock_guard guard(lock_);
    std::vector<qv::HidInterface> found;
    for (const auto& path : order_) found.push_back(nodes_.at(path).description);
    return found;
}

// The error texts follow hidapi's wording: a missing node reads as "No such file or directory" and
// an ungranted one as "Permission denied".
rt::Result<std::unique_ptr<qv::HidHandle>> SimulatedBus::open(const std::string& raw_path) {
    std::lock_guard guard(lock_);
    auto found = nodes_.find(raw_path);
    if (found == nodes_.end())
        return rt::Error{
            qv::hidapi_error_text("Failed to open a device with path '" + raw_path + "': No such file or directory")};
    if (!found->second.granted)
        return rt::Error{
            qv::hidapi_error_text("Failed to open a device with path '" + raw_path + "': Permission denied")};
    return std::unique_ptr<qv::HidHandle>(
        std::make_unique<SimHandle>(found->second.interface, found->second.description.instance));
}

}  // namespace sim
