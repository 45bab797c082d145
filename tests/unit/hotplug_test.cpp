/*
 * Checks the hotplug watcher against a simulated USB facility: supported attaches and removals
 * reach the deliver callback only after a quiet spell, a burst collapses into one event of the
 * latest kind, unsupported devices are ignored, and a facility that cannot subscribe makes the
 * watcher call ended(). Delivered gathers both callbacks under one mutex and lets the test thread
 * wait for them with deadlines.
 */
#include "discovery/hotplug.hpp"

#include "usb_bus.hpp"

#include <gtest/gtest.h>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The tests treat these two ids as supported and kMouse as unsupported: a facility holding only
// the mouse delivers nothing.
const qv::UsbId kKeyboard{0xFFF0, 0x0001};
const qv::UsbId kBootKeyboard{0xFFF0, 0x0B00};
const qv::UsbId kMouse{0x0001, 0x0002};

using Clock = std::chrono::steady_clock;

std::shared_ptr<const qv::SupportTable> table() {
    return std::make_shared<const qv::SupportTable>(qv::builtin_support_table());
}

// The events a watcher delivered, and whether it ended.
class Delivered {
public:
    std::function<void(qv::UsbEvent)> deliver() {
        // The lambdas capture this, so each Delivered is declared before its watcher and is
        // destroyed after it.
        return [this](qv::UsbEvent event) {
            {
                std::lock_guard guard(lock_);
                events_.push_back(event);
            }
            changed_.notify_all();
        };
    }
    std::function<void()> ended() {
        return [this] {
            {
                std::lock_guard guard(lock_);
                ended_ = true;
            }
            changed_.notify_all();
        };
    }
    // The next event, or nothing when none came in time.
    std::optional<qv::UsbEvent> next(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        // taken_ marks how far the test has read, so an event that arrived before this call is
        // returned at once without waiting.
        if (!changed_.wait_for(guard, limit, [&] { return taken_ < events_.size(); })) return std::nullopt;
        return events_[taken_++];
    }
    bool wait_ended(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return ended_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<qv::UsbEvent> events_;
    std::size_t taken_ = 0;
    bool ended_ = false;
};

}  // namespace

TEST(Hotplug, InitialListGivesOneAddOnlyWhenASupportedDeviceIsAttached) {
    auto facility = std::make_shared<sim::SimulatedUsb>();
    for (auto device : {kMouse, kKeyboard, kBootKeyboard}) facility->connect(device);
    auto started = Clock::now();
    Delivered delivered;
    qv::HotplugWatcher watcher(facility, table(), delivered.deliver(), delivered.ended());
    EXPECT_EQ(delivered.next(2s), std::optional(qv::UsbEvent::Add));
    // The Add comes at least 450 ms after the watcher started, and three initial devices still
    // give only one event.
    EXPECT_GE(Clock::now() - started, 450ms);
    EXPECT_EQ(delivered.next(800ms), std::nullopt);

    auto quiet = std::make_shared<sim::SimulatedUsb>();
    quiet->connect(kMouse);
    Delivered none;
    qv::HotplugWatcher idle(quiet, table(), none.deliver(), none.ended());
    EXPECT_EQ(none.next(900ms), std::nullopt);
}

TEST(Hotplug, BurstCollapsesIntoOneEventOfTheLastKind) {
    auto facility = std::make_shared<sim::SimulatedUsb>();
    Delivered delivered;
    qv::HotplugWatcher watcher(facility, table(), delivered.deliver(), delivered.ended());
    std::this_thread::sleep_for(50ms);  // subscribed

    facility->connect(kKeyboard);
    std::this_thread::sleep_for(300ms);
    // Removing a device the facility never held still counts as a supported event, and the quiet
    // spell starts again from here.
    facility->disconnect(kBootKeyboard);
    auto last = Clock::now();
    std::this_thread::sleep_for(300ms);
    facility->connect(kMouse);  // neither delivers nor delays anything

    EXPECT_EQ(delivered.next(2s), std::optional(qv::UsbEvent::Remove));
    // The delay is measured from the last supported event, not from the keyboard's connect 300 ms
    // earlier.
    auto delay = Clock::now() - last;
    EXPECT_GE(delay, 450ms);
    EXPECT_LT(delay, 900ms);
    EXPECT_EQ(delivered.next(800ms), std::nullopt);
}

TEST(Hotplug, AFacilityThatCannotStartEndsTheWatcher) {
    struct Broken final : qv::UsbMonitor {
        // Subscription fails at once, so the watcher never receives anything and can only report
        // its end through ended().
        rt::Result<std::unique_ptr<qv::UsbSubscription>> subscribe() override { return rt::Error{"udev unavailable"}; }
    };
    Delivered delivered;
    qv::HotplugWatcher watcher(std::make_shared<Broken>(), table(), delivered.deliver(), delivered.ended());
    EXPECT_TRUE(delivered.wait_ended(2s));
}

TEST(Hotplug, UdevFacilitySubscribesOrSaysWhyNot) {
    auto subscription = qv::make_udev_monitor()->subscribe();
    // Without udev access the test is skipped, with the reason the facility gave.
    if (!subscription) GTEST_SKIP() << subscription.error().text;
    std::stop_source stop;
    auto first = (*subscription)->receive(stop.get_token());
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::holds_alternative<qv::UsbAttached>(**first));
    // Then nothing happens on this machine: the wait ends at its deadline.
    auto quiet = (*subscription)->receive(stop.get_token(), Clock::now() + 50ms);
    // With a 50 ms deadline and no change, receive returns without an error.
    ASSERT_TRUE(quiet);
}
