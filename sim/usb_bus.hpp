#pragma once

#include "discovery/usb_monitor.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace sim {

// udev's side of the simulation: a subscription first lists the USB devices attached,
// then reports each event in the order the kernel makes them, a device's arrival, then
// its interface nodes', and their removal before the device's. Each subscription has its
// own queue, as each udev monitor has its own socket.
class SimulatedUsb final : public qv::UsbMonitor {
public:
    // A USB device arrives, or a node of one (a device counts as attached from its own arrival).
    void connect(qv::UsbId device, bool node = false);
    void disconnect(qv::UsbId device, bool node = false);
    rt::Result<std::unique_ptr<qv::UsbSubscription>> subscribe() override;

private:
    struct State {
        std::mutex lock;  // guards the fields below
        std::condition_variable_any changed;
        std::vector<qv::UsbId> attached;
        std::vector<std::shared_ptr<std::deque<qv::UsbNotice>>> queues;  // one per subscription
    };
    class Subscription;
    void notify(const qv::UsbNotice& notice);  // with the lock held
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sim
