#pragma once

#include "qv_usb_detect/usb_facility.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace sim {

// A USB bus whose devices come and go when told: a subscription first lists what is
// attached, then reports each arrival and removal.
class SimulatedUsb final : public qv::UsbFacility {
public:
    void connect(qv::UsbId device);
    void disconnect(qv::UsbId device);
    rt::Result<std::unique_ptr<qv::UsbSubscription>> subscribe() override;

private:
    struct State {
        std::mutex lock;  // guards the fields below
        std::condition_variable_any changed;
        std::vector<qv::UsbId> attached;
        std::deque<qv::UsbNotice> notices;  // for the subscriber, once there is one
        bool subscribed = false;
    };
    class Subscription;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sim
