#include "usb_bus.hpp"

#include <algorithm>

namespace sim {

class SimulatedUsb::Subscription final : public qv::UsbSubscription {
public:
    explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}

    rt::Result<std::optional<qv::UsbNotice>> receive(
        std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> until) override {
        std::unique_lock guard(state_->lock);
        const auto ready = [&] { return !state_->notices.empty(); };
        const bool got =
            until ? state_->changed.wait_until(guard, stop, *until, ready) : state_->changed.wait(guard, stop, ready);
        if (stop.stop_requested()) return rt::Error{"stopped"};
        if (!got) return std::optional<qv::UsbNotice>();
        std::optional<qv::UsbNotice> notice(std::move(state_->notices.front()));
        state_->notices.pop_front();
        return notice;
    }

private:
    std::shared_ptr<State> state_;
};

void SimulatedUsb::connect(qv::UsbId device, bool node) {
    {
        std::lock_guard guard(state_->lock);
        if (!node) state_->attached.push_back(device);
        if (state_->subscribed) state_->notices.push_back(qv::UsbConnected{device});
    }
    state_->changed.notify_all();
}

void SimulatedUsb::disconnect(qv::UsbId device, bool node) {
    {
        std::lock_guard guard(state_->lock);
        auto found = std::find(state_->attached.begin(), state_->attached.end(), device);
        if (!node && found != state_->attached.end()) state_->attached.erase(found);
        if (state_->subscribed) state_->notices.push_back(qv::UsbDisconnected{device});
    }
    state_->changed.notify_all();
}

rt::Result<std::unique_ptr<qv::UsbSubscription>> SimulatedUsb::subscribe() {
    std::lock_guard guard(state_->lock);
    if (state_->subscribed) return rt::Error{"already subscribed"};
    state_->subscribed = true;
    state_->notices.push_back(qv::UsbAttached{state_->attached});
    return std::unique_ptr<qv::UsbSubscription>(std::make_unique<Subscription>(state_));
}

}  // namespace sim
