#include "discovery/hotplug.hpp"

#include "block_on.hpp"
#include "usb_bus.hpp"

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

using namespace std::chrono_literals;

namespace {

const qv::UsbId kKeyboard{0xFFF0, 0x0001};
const qv::UsbId kBootKeyboard{0xFFF0, 0x0B00};
const qv::UsbId kMouse{0x0001, 0x0002};

using Clock = std::chrono::steady_clock;

std::shared_ptr<const qv::SupportTable> table() {
    return std::make_shared<const qv::SupportTable>(qv::builtin_support_table());
}

// Receives with a limit; nothing when no event came in time.
std::optional<qv::UsbEvent> next_event(rt::Runtime& runtime, rt::BoundedQueue<qv::UsbEvent>::Receiver& events,
                                       std::chrono::milliseconds limit) {
    return block_on(runtime,
                    [](rt::BoundedQueue<qv::UsbEvent>::Receiver& events,
                       std::chrono::milliseconds limit) -> asio::awaitable<std::optional<qv::UsbEvent>> {
                        using namespace asio::experimental::awaitable_operators;
                        auto result = co_await (events.recv() || rt::sleep_for(limit));
                        if (result.index() == 0) co_return std::get<0>(result);
                        co_return std::nullopt;
                    }(events, limit));
}

}  // namespace

TEST(Hotplug, InitialListGivesOneAddOnlyWhenASupportedDeviceIsAttached) {
    rt::Runtime runtime(2);
    auto facility = std::make_shared<sim::SimulatedUsb>();
    for (auto device : {kMouse, kKeyboard, kBootKeyboard}) facility->connect(device);
    auto started = Clock::now();
    auto events = qv::start_hotplug_watcher(runtime, facility, table());
    EXPECT_EQ(next_event(runtime, events, 2s), std::optional(qv::UsbEvent::Add));
    EXPECT_GE(Clock::now() - started, 450ms);
    EXPECT_EQ(next_event(runtime, events, 800ms), std::nullopt);

    auto quiet = std::make_shared<sim::SimulatedUsb>();
    quiet->connect(kMouse);
    auto none = qv::start_hotplug_watcher(runtime, quiet, table());
    EXPECT_EQ(next_event(runtime, none, 900ms), std::nullopt);
}

TEST(Hotplug, BurstCollapsesIntoOneEventOfTheLastKind) {
    rt::Runtime runtime(2);
    auto facility = std::make_shared<sim::SimulatedUsb>();
    auto events = qv::start_hotplug_watcher(runtime, facility, table());
    std::this_thread::sleep_for(50ms);  // subscribed

    facility->connect(kKeyboard);
    std::this_thread::sleep_for(300ms);
    facility->disconnect(kBootKeyboard);
    auto last = Clock::now();
    std::this_thread::sleep_for(300ms);
    facility->connect(kMouse);  // neither delivers nor delays anything

    EXPECT_EQ(next_event(runtime, events, 2s), std::optional(qv::UsbEvent::Remove));
    auto delay = Clock::now() - last;
    EXPECT_GE(delay, 450ms);
    EXPECT_LT(delay, 900ms);
    EXPECT_EQ(next_event(runtime, events, 800ms), std::nullopt);
}

TEST(Hotplug, AFacilityThatCannotStartEndsTheWatcherAndClosesTheChannel) {
    struct Broken final : qv::UsbMonitor {
        rt::Result<std::unique_ptr<qv::UsbSubscription>> subscribe() override { return rt::Error{"udev unavailable"}; }
    };
    rt::Runtime runtime(2);
    auto events = qv::start_hotplug_watcher(runtime, std::make_shared<Broken>(), table());
    EXPECT_EQ(block_on(runtime, events.recv()), std::nullopt);
}

TEST(Hotplug, UdevFacilitySubscribesOrSaysWhyNot) {
    auto subscription = qv::make_udev_monitor()->subscribe();
    if (!subscription) GTEST_SKIP() << subscription.error().text;
    std::stop_source stop;
    auto first = (*subscription)->receive(stop.get_token());
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<qv::UsbAttached>(*first));
}
