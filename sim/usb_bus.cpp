/*
 * Simulates a udev-style USB event stream shared by any number of subscribers. `connect` and
 * `disconnect` update the shared list of attached devices and append a notice to every
 * subscriber's queue under the state's mutex, then wake all waiters on the shared condition
 * variable. A new subscription's queue starts with a snapshot of the attached list, so it sees
 * what was already there and then each later event in order. Subscriptions hold the state by
 * shared pointer and remove their own queue when destroyed.
 */
#include "usb_bus.hpp"

#include <algorithm>

namespace sim {

class SimulatedUsb::Subscription final : public qv::UsbSubscription {
public:
    Subscription(std::shared_ptr<State> state, std::shared_ptr<std::deque<qv::UsbNotice>> queue)
        : state_(std::move(state)), queue_(std::move(queue)) {}
    ~Subscription() override {
        std::lock_guard guard(state_->lock);
        // Once the queue is out of the list, later notices stop piling up in it.
        std::erase(state_->queues, queue_);
    }

    rt::Result<std::optional<qv::UsbNotice>> receive(
        std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> until) override {
        std::unique_lock guard(state_->lock);
        const auto ready = [&] { return !queue_->empty(); };
        const bool got =
            until ? state_->changed.wait_until(guard, stop, *until, ready) : state_->changed.wait(guard, stop, ready);
        // Checked before the wait's result, so a stop reports an error even when a notice is also
        // queued.
        if (stop.stop_requested()) return rt::Error{"stopped"};
        // The deadline passed with nothing queued: an empty optional, not an error.
        if (!got) return std::optional<qv::UsbNotice>();
        std::optional<qv::UsbNotice> notice(std::move(queue_->front()));
        queue_->pop_front();
        return notice;
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<std::deque<qv::UsbNotice>> queue_;
};

void SimulatedUsb::notify(const qv::UsbNotice& notice) {
    for (auto& queue : state_->queues) queue->push_back(notice);
}

void SimulatedUsb::connect(qv::UsbId device, bool node) {
    {
        std::lock_guard guard(state_->lock);
        // Node events are announced but leave the attached list alone, which holds whole devices
        // only.
        if (!node) state_->attached.push_back(device);
        notify(qv::UsbConnected{device});
    }
    state_->changed.notify_all();
}

void SimulatedUsb::disconnect(qv::UsbId device, bool node) {
    {
        std::lock_guard guard(state_->lock);
        auto found = std::find(state_->attached.begin(), state_->attached.end(), device);
        if (!node && found != state_->attached.end()) state_->attached.erase(found);
        notify(qv::UsbDisconnected{device});
    }
    state_->changed.notify_all();
}

rt::Result<std::unique_ptr<qv::UsbSubscription>> SimulatedUsb::subscribe() {
    std::lock_guard guard(state_->lock);
    auto queue = std::make_shared<std::deque<qv::UsbNotice>>();
    queue->push_back(qv::UsbAttached{state_->attached});
    state_->queues.push_back(queue);
    return std::unique_ptr<qv::UsbSubscription>(std::make_unique<Subscription>(state_, std::move(queue)));
}

}  // namespace sim
