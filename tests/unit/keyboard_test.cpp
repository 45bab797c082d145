#include "keyboard/keyboard.hpp"
#include "block_on.hpp"
#include "console_capture.hpp"
#include "hid_bus.hpp"
#include "keyboard/boot_keyboard.hpp"
#include "keyboard/vendor_device.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qv::Bytes;
using sim::Transfer;

namespace {

// A frame as it goes over the wire: the given bytes, zero padded.
qv::Frame frame(Bytes bytes) {
    qv::Frame out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}
bool is_read(const Transfer& t) { return t.kind == Transfer::Kind::Read; }

std::vector<std::uint8_t> commands(const std::vector<Transfer>& transfers) {
    std::vector<std::uint8_t> out;
    for (const auto& t : transfers) out.push_back(t.kind == Transfer::Kind::Write ? t.frame[0] : 'R');
    return out;
}

qv::HidInterface keyboard_interface(std::string path) { return {std::move(path), 0xFFF0, 0x0001, 1, 6, 0, false, {}}; }

class DeviceTest : public ::testing::Test {
protected:
    template <class Sim, class... Args>
    std::shared_ptr<Sim> plug(std::string path, Args&&... args) {
        auto device = std::make_shared<Sim>(keyboard_interface(std::move(path)), std::forward<Args>(args)...);
        bus->plug(device);
        return device;
    }

    template <class Device = qv::Keyboard>
    std::shared_ptr<Device> open(const std::string& path) {
        auto info = qv::DeviceInfo::from(keyboard_interface(path), qv::InterfaceKind::Keyboard);
        auto handle = hid.open(info);
        EXPECT_TRUE(handle);
        return std::make_shared<Device>(runtime, std::move(*handle), info);
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return block_on(runtime, std::move(task));
    }

    rt::Runtime runtime{2};
    std::shared_ptr<sim::SimulatedBus> bus = std::make_shared<sim::SimulatedBus>();
    qv::HidAccess hid{bus};
    sim::KeyboardModel model{0x12345678, 0x16};
};

}  // namespace

TEST_F(DeviceTest, WiredKeyboardAnswersWithoutHandshake) {
    auto keyboard = plug<sim::WiredKeyboard>("wired", model);
    auto device = open("wired");

    ASSERT_TRUE(run(device->send_msg({0x05, 0x01}, 0)));
    auto answer = run(device->read_msg());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[0], 0x05);

    // The receiver probe once, then the frame; the read is one report fetch.
    auto transfers = keyboard->transfers();
    ASSERT_EQ(transfers.size(), 4u);
    EXPECT_EQ(transfers[0].frame, frame({0xFD}));
    EXPECT_TRUE(is_read(transfers[1]));
    EXPECT_EQ(transfers[2].frame, frame({0x05, 0x01, 0, 0, 0, 0, 0, 0xF9}));
    EXPECT_TRUE(is_read(transfers[3]));

    keyboard->clear_transfers();
    auto id = run(device->get_id());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 0x12345678u);  // no 0xFE, no bit 31
    EXPECT_EQ(commands(keyboard->transfers()), (std::vector<std::uint8_t>{0x8F, 'R'}));
}

TEST_F(DeviceTest, ReceiverHandshakeFramesInOrder) {
    auto receiver = plug<sim::Receiver>("receiver", model, 2);
    auto device = open("receiver");

    ASSERT_TRUE(run(device->send_msg({0x05, 0x01}, 2)));
    EXPECT_EQ(commands(receiver->transfers()),
              (std::vector<std::uint8_t>{0xFD, 'R', 0xFB, 'R', 0xFB, 'R', 0x05, 0xFB, 'R', 0xFB, 'R'}));

    receiver->clear_transfers();
    auto answer = run(device->read_msg());
    ASSERT_TRUE(answer);
    EXPECT_EQ(commands(receiver->transfers()), (std::vector<std::uint8_t>{0xFB, 'R', 0xFC, 'R'}));
    EXPECT_EQ(*answer, frame({0x05, 0x01}));
}

TEST_F(DeviceTest, ReceiverWhoseKeyboardIsOffFailsWithoutSendingTheFrame) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    receiver->set_keyboard_on(false);
    auto device = open("receiver");

    auto sent = run(device->send_msg({0x05}, 0));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "dev is not online");
    EXPECT_EQ(commands(receiver->transfers()), (std::vector<std::uint8_t>{0xFD, 'R', 0xFB, 'R'}));

    // Mended: the failed exchange still drops its flag, 1 s later.
    EXPECT_TRUE(device->exchanging());
    std::this_thread::sleep_for(1300ms);
    EXPECT_FALSE(device->exchanging());
}

TEST_F(DeviceTest, WriteWaitGivesUpAfterFifteenStateQueries) {
    auto receiver = plug<sim::Receiver>("receiver", model, 1000);
    auto device = open("receiver");
    auto sent = run(device->send_msg({0x05}, 0));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "fb wait write 超时");
    auto written = receiver->written();
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](auto& f) { return f[0] == 0xFB; }), 15);
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](auto& f) { return f[0] == 0x05; }), 0);

    // Ready on the 15th query is still in time.
    auto late = plug<sim::Receiver>("late", model, 15);
    EXPECT_TRUE(run(open("late")->send_msg({0x05}, 0)));
    EXPECT_EQ(late->written()[16], frame({0x05, 0, 0, 0, 0, 0, 0, 0xFA}));  // after the probe and 15 state queries
}

TEST_F(DeviceTest, IdOfAReceiverKeyboardIsAskedOnceAndAnnouncedEveryTime) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    auto device = open("receiver");
    auto first = run(device->get_id());
    auto second = run(device->get_id());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, 0x92345678u);  // bit 31 set behind a receiver
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(receiver->announcements(), (std::vector<std::uint8_t>{0x40, 0x40}));
    auto written = receiver->written();
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](auto& f) { return f[0] == 0x8F; }), 1);
}

TEST_F(DeviceTest, BatteryStateComesFromTheStoreWithinFiveSecondsOfAnExchange) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    receiver->set_battery(77);
    auto device = open("receiver");
    auto state = run(device->get_battery_state());
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->battery, 77);

    ASSERT_TRUE(run(device->send_msg({0x05}, 0)));
    receiver->set_battery(50);
    receiver->clear_transfers();
    auto first = run(device->get_battery_state());
    auto second = run(device->get_battery_state());
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->battery, 77);
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(receiver->transfers().empty());

    // A wired keyboard reports no state at all.
    plug<sim::WiredKeyboard>("wired", model);
    auto wired = run(open("wired")->get_battery_state());
    ASSERT_TRUE(wired);
    EXPECT_FALSE(*wired);
}

TEST_F(DeviceTest, PausedDeviceRefusesLongFramesAtOnceAndWaitsWithValidOnes) {
    auto keyboard = plug<sim::BootKeyboard>("boot");
    auto device = open<qv::BootKeyboard>("boot");
    device->set_pause(true);
    auto refused = run(device->send_raw(Bytes(65, 1), 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "cmd buf lenthg > 64");

    std::promise<bool> sent;
    runtime.spawn([](std::shared_ptr<qv::BootKeyboard> device, std::promise<bool>& sent) -> asio::awaitable<void> {
        sent.set_value((co_await device->send_raw(qv::Bytes{1, 2, 3}, 0)).ok());
    }(device, sent));
    auto future = sent.get_future();
    EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(keyboard->transfers().empty());
    device->set_pause(false);
    ASSERT_TRUE(future.get());

    // One plain report: no probe, no state query.
    EXPECT_EQ(keyboard->written(), (std::vector<qv::Frame>{frame({1, 2, 3, 0, 0, 0, 0, 0xF9})}));
    ASSERT_TRUE(run(device->read_raw()));
    EXPECT_EQ(keyboard->transfers().size(), 2u);
}

TEST_F(DeviceTest, LightFramesSkipExchangesAndTakeTheirForm) {
    auto keyboard = plug<sim::WiredKeyboard>("wired", model);
    auto receiver = plug<sim::Receiver>("receiver", model);
    auto wired = open("wired");
    auto remote = open("receiver");
    ASSERT_TRUE(run(wired->is_24()));
    ASSERT_TRUE(run(remote->is_24()));
    keyboard->clear_transfers();
    receiver->clear_transfers();

    Bytes levels(32, 6);
    ASSERT_TRUE(run(wired->send_music(levels)));
    ASSERT_EQ(keyboard->written().size(), 1u);
    EXPECT_EQ(keyboard->written()[0], *qv::wired_music_frame(0x0D, levels));

    ASSERT_TRUE(run(remote->send_music(levels)));
    EXPECT_EQ(receiver->written(),
              (std::vector<qv::Frame>{frame({0xFE, 0x0C}), *qv::packed_music_frame(0x0D, levels)}));

    // During an exchange a light frame succeeds without being written.
    ASSERT_TRUE(run(wired->send_msg({0x05}, 0)));
    keyboard->clear_transfers();
    EXPECT_TRUE(run(wired->send_screen({0x10, 0x20, 0x30})));
    EXPECT_TRUE(keyboard->transfers().empty());
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(run(wired->send_screen({0x10, 0x20, 0x30})));
    EXPECT_EQ(keyboard->written(), (std::vector<qv::Frame>{frame({0x0E, 0x10, 0x20, 0x30, 0, 0, 0, 0x91})}));
}

TEST_F(DeviceTest, AnEarlierExchangesDelayedClearDoesNotEndALaterExchange) {
    auto receiver = plug<sim::Receiver>("receiver", model, 8);  // a handshake of about 1.6 s
    auto device = open("receiver");
    ASSERT_TRUE(run(device->is_24()));
    receiver->set_keyboard_on(false);
    EXPECT_FALSE(run(device->send_msg({0x05}, 0)));  // ends now; its clear is due in 1 s
    receiver->set_keyboard_on(true);

    std::promise<bool> second;
    runtime.spawn([](std::shared_ptr<qv::Keyboard> device, std::promise<bool>& done) -> asio::awaitable<void> {
        done.set_value((co_await device->send_msg(qv::Bytes{0x05}, 0)).ok());
    }(device, second));
    std::this_thread::sleep_for(1300ms);  // past the first clear, inside the second handshake
    EXPECT_TRUE(device->exchanging());
    EXPECT_TRUE(second.get_future().get());
}

TEST_F(DeviceTest, VanishedDeviceAnswersWithAHidapiErrorAndLeavesTheRestUsable) {
    plug<sim::WiredKeyboard>("wired", model);
    plug<sim::WiredKeyboard>("other", model);
    auto device = open("wired");
    bus->unplug("wired");
    auto sent = run(device->send_msg({0x05}, 0));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().text.starts_with("hidapi error: ")) << sent.error().text;

    auto reopened = hid.open(qv::DeviceInfo::from(keyboard_interface("wired"), qv::InterfaceKind::Keyboard));
    ASSERT_FALSE(reopened);
    EXPECT_TRUE(reopened.error().text.starts_with("hidapi error: "));
    EXPECT_TRUE(run(open("other")->send_msg({0x05}, 0)));
}

TEST_F(DeviceTest, VendorReaderPrintsClassifiesAndPublishesUntilUnplugged) {
    auto vendor =
        std::make_shared<sim::VendorInterface>(qv::HidInterface{"vendor", 0xFFF0, 0x0001, 0xFFFF, 1, 1, false, {}});
    bus->plug(vendor);
    auto info = qv::DeviceInfo::from(vendor->description(), qv::InterfaceKind::Vendor);
    auto opened = hid.open(info);
    ASSERT_TRUE(opened);
    auto device = std::make_shared<qv::VendorDevice>(std::move(*opened), info);

    ConsoleCapture console;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<qv::VendorMessage> published;
    qv::start_vendor_reader(runtime, device, [&](qv::VendorMessage message) {
        std::lock_guard guard(lock);
        published.push_back(message);
        arrived.notify_all();
        return true;
    });
    vendor->push_report({0x05, 0x0F, 0x01, 0x00});
    vendor->push_report({0x41, 0x42});
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, 5s, [&] { return published.size() == 2; }));
    }
    bus->unplug("vendor");
    std::this_thread::sleep_for(100ms);
    const auto text = console.text();

    EXPECT_EQ(published[0].kind.tag, qv::VendorEventKind::Tag::Start);
    EXPECT_EQ(published[0].info.path, "vendor");
    EXPECT_EQ(published[1].raw, (std::array<std::uint8_t, 4>{0x41, 0x42, 0, 0}));
    EXPECT_TRUE(text.starts_with("A ::::: b\"\\x05\\x0f\\x01\\0")) << text;
    EXPECT_NE(text.find("\nA ::::: b\"AB\\0"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);  // nothing more when it ends
}

// Two exchanges at once on one keyboard: the shorter one ending (and its second after)
// does not end the longer one's hold on light frames.
TEST_F(DeviceTest, ConcurrentExchangesHoldLightFramesUntilTheLastEnds) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    auto device = open("receiver");
    ASSERT_TRUE(run(device->is_24()));

    // Nothing to fetch: the read waits out its 15 state queries, about 3 s.
    std::promise<std::string> long_read;
    runtime.spawn([](std::shared_ptr<qv::Keyboard> device, std::promise<std::string>& done) -> asio::awaitable<void> {
        auto answer = co_await device->read_msg();
        done.set_value(answer ? "" : answer.error().text);
    }(device, long_read));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(run(device->send_msg({0x0D}, 0)));  // a short exchange meanwhile (a frame without answer)
    std::this_thread::sleep_for(1500ms);            // the short one's second has passed
    EXPECT_TRUE(device->exchanging());
    EXPECT_EQ(long_read.get_future().get(), "fb wait read 超时");
    EXPECT_TRUE(device->exchanging());  // for a second after the last one
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(device->exchanging());
}

// The state of a receiver is held 5 s after the latest handshake began, not the first.
TEST_F(DeviceTest, ALaterHandshakeHoldsTheStateFiveSecondsFromItself) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    auto device = open("receiver");
    ASSERT_TRUE(run(device->send_msg({0x05}, 0)));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(run(device->send_msg({0x05}, 0)));  // 3 s later
    std::this_thread::sleep_for(3s);                // 6 s after the first, 3 s after the second
    receiver->clear_transfers();
    ASSERT_TRUE(run(device->get_battery_state()));
    EXPECT_TRUE(receiver->transfers().empty());  // still held: no state query
}
