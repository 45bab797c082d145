/*
 * Drives qv::Keyboard and qv::BootKeyboard over a simulated HID bus on the test thread, and checks
 * them through the transfers each simulated device records. It covers the probe and state queries
 * a receiver needs, the limit on the write wait, and the state held after a handshake. It also
 * covers light frames skipped during an exchange and the shared Gate when paused or stopped.
 * DeviceTest plugs a device and opens it at the same path, so the bus node and the opened
 * DeviceInfo come from one interface description.
 */
#include "keyboard/keyboard.hpp"
#include "console_capture.hpp"
#include "hid_bus.hpp"
#include "keyboard/boot_keyboard.hpp"
#include "keyboard/interface_owner.hpp"
#include "keyboard/vendor_device.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;
using qv::Bytes;
using sim::Transfer;

namespace {

// A frame as it goes over the wire: the given bytes, zero padded.
qv::Frame frame(Bytes bytes) {
    // Frame is value-initialised, so every byte past the given ones is zero, as the expected
    // transfers need.
    qv::Frame out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}
bool is_read(const Transfer& t) { return t.kind == Transfer::Kind::Read; }

std::vector<std::uint8_t> commands(const std::vector<Transfer>& transfers) {
    std::vector<std::uint8_t> out;
    // Writes are reduced to their first byte and reads to 'R', so a whole sequence compares as one
    // vector.
    for (const auto& t : transfers) out.push_back(t.kind == Transfer::Kind::Write ? t.frame[0] : 'R');
    return out;
}

// Both plug and open build their description from here, so the node the bus holds matches the one
// opened.
qv::HidInterface keyboard_interface(std::string path) { return {std::move(path), 0xFFF0, 0x0001, 1, 6, 0, false, {}}; }

// A keyboard's operations as its owner's thread runs them: here, on the test's thread.
class DeviceTest : public ::testing::Test {
protected:
    template <class Sim, class... Args>
    std::shared_ptr<Sim> plug(std::string path, Args&&... args) {
        // Any extra arguments follow the interface into the simulated device's constructor.
        auto device = std::make_shared<Sim>(keyboard_interface(std::move(path)), std::forward<Args>(args)...);
        bus->plug(device);
        return device;
    }

    template <class Device = qv::Keyboard>
    std::unique_ptr<Device> open(const std::string& path) {
        auto info = qv::DeviceInfo::from(keyboard_interface(path), qv::InterfaceKind::Keyboard);
        auto handle = hid.open(info);
        EXPECT_TRUE(handle);
        // Every device opened here shares gate, so pausing or stopping it reaches all of them.
        return std::make_unique<Device>(std::move(*handle), info, gate);
    }

    std::shared_ptr<sim::SimulatedBus> bus = std::make_shared<sim::SimulatedBus>();
    qv::HidAccess hid{bus};
    qv::Gate gate;
    // The same id comes back unchanged from a wired keyboard and with bit 31 set from behind a
    // receiver.
    sim::KeyboardModel model{0x12345678, 0x16};
};

}  // namespace

TEST_F(DeviceTest, WiredKeyboardAnswersWithoutHandshake) {
    auto keyboard = plug<sim::WiredKeyboard>("wired", model);
    auto device = open("wired");

    ASSERT_TRUE((device->send_msg({0x05, 0x01}, 0)));
    auto answer = (device->read_msg());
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
    auto id = (device->get_id());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 0x12345678u);  // no 0xFE, no bit 31
    EXPECT_EQ(commands(keyboard->transfers()), (std::vector<std::uint8_t>{0x8F, 'R'}));
}

TEST_F(DeviceTest, ReceiverHandshakeFramesInOrder) {
    auto receiver = plug<sim::Receiver>("receiver", model, 2);
    auto device = open("receiver");

    ASSERT_TRUE((device->send_msg({0x05, 0x01}, 2)));
    // With the receiver ready on its second query, two 0xFB queries come before the frame and two
    // follow it.
    EXPECT_EQ(commands(receiver->transfers()),
              (std::vector<std::uint8_t>{0xFD, 'R', 0xFB, 'R', 0xFB, 'R', 0x05, 0xFB, 'R', 0xFB, 'R'}));

    receiver->clear_transfers();
    auto answer = (device->read_msg());
    ASSERT_TRUE(answer);
    // read_msg queries the state once more, then writes 0xFC and reads the answer, which echoes
    // the frame sent.
    EXPECT_EQ(commands(receiver->transfers()), (std::vector<std::uint8_t>{0xFB, 'R', 0xFC, 'R'}));
    EXPECT_EQ(*answer, frame({0x05, 0x01}));
}

TEST_F(DeviceTest, ReceiverWhoseKeyboardIsOffFailsWithoutSendingTheFrame) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    receiver->set_keyboard_on(false);
    auto device = open("receiver");

    auto sent = (device->send_msg({0x05}, 0));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "dev is not online");
    // The handshake stops after the first state query, so the 0x05 frame never reaches the
    // receiver.
    EXPECT_EQ(commands(receiver->transfers()), (std::vector<std::uint8_t>{0xFD, 'R', 0xFB, 'R'}));

    // Mended: the failed exchange still drops its flag, 1 s later.
    EXPECT_TRUE(device->exchanging());
    // The 1300 ms sleep leaves some margin past the one-second hold on the exchanging flag.
    std::this_thread::sleep_for(1300ms);
    EXPECT_FALSE(device->exchanging());
}

TEST_F(DeviceTest, WriteWaitGivesUpAfterFifteenStateQueries) {
    auto receiver = plug<sim::Receiver>("receiver", model, 1000);
    auto device = open("receiver");
    auto sent = (device->send_msg({0x05}, 0));
    ASSERT_FALSE(sent);
    // A receiver asking for 1000 queries is given up after 15, before the frame is written.
    EXPECT_EQ(sent.error().text, "fb wait write 超时");
    auto written = receiver->written();
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](auto& f) { return f[0] == 0xFB; }), 15);
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](auto& f) { return f[0] == 0x05; }), 0);

    // Ready on the 15th query is still in time.
    auto late = plug<sim::Receiver>("late", model, 15);
    EXPECT_TRUE(open("late")->send_msg({0x05}, 0));
    EXPECT_EQ(late->written()[16], frame({0x05, 0, 0, 0, 0, 0, 0, 0xFA}));  // after the probe and 15 state queries
}

TEST_F(DeviceTest, IdOfAReceiverKeyboardIsAskedOnceAndAnnouncedEveryTime) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    auto device = open("receiver");
    auto first = (device->get_id());
    auto second = (device->get_id());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, 0x92345678u);  // bit 31 set behind a receiver
    EXPECT_EQ(*second, *first);
    // The 0x40 announcement is seen on both calls, while the 0x8F query is written only once, so
    // the second id comes from a cache.
    EXPECT_EQ(receiver->announcements(), (std::vector<std::uint8_t>{0x40, 0x40}));
    auto written = receiver->written();
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](auto& f) { return f[0] == 0x8F; }), 1);
}

TEST_F(DeviceTest, BatteryStateComesFromTheStoreWithinFiveSecondsOfAnExchange) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    receiver->set_battery(77);
    auto device = open("receiver");
    auto state = (device->get_battery_state());
    ASSERT_TRUE(state && *state);
    // With no exchange yet, the first call asks the receiver itself and gets 77.
    EXPECT_EQ((*state)->battery, 77);

    ASSERT_TRUE((device->send_msg({0x05}, 0)));
    receiver->set_battery(50);
    receiver->clear_transfers();
    auto first = (device->get_battery_state());
    auto second = (device->get_battery_state());
    ASSERT_TRUE(first && second);
    // Within five seconds of send_msg, the stored 77 is returned twice although the receiver now
    // holds 50, and nothing is transferred.
    EXPECT_EQ((*first)->battery, 77);
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(receiver->transfers().empty());

    // A wired keyboard reports no state at all.
    plug<sim::WiredKeyboard>("wired", model);
    auto wired = open("wired")->get_battery_state();
    ASSERT_TRUE(wired);
    // The call succeeds and carries an empty optional, rather than failing.
    EXPECT_FALSE(*wired);
}

TEST_F(DeviceTest, PausedDeviceRefusesLongFramesAtOnceAndWaitsWithValidOnes) {
    auto keyboard = plug<sim::BootKeyboard>("boot");
    auto device = open<qv::BootKeyboard>("boot");
    gate.set_pause(true);
    // 65 bytes exceed the 64-byte limit and fail at once, even while paused.
    auto refused = device->send_raw(Bytes(65, 1), 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "cmd buf lenthg > 64");

    auto sent = std::async(std::launch::async, [&] { return device->send_raw(qv::Bytes{1, 2, 3}, 0).ok(); });
    // While paused, the valid send blocks and nothing reaches the device; unpausing lets it
    // finish.
    EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(keyboard->transfers().empty());
    gate.set_pause(false);
    ASSERT_TRUE(sent.get());

    // One plain report: no probe, no state query.
    EXPECT_EQ(keyboard->written(), (std::vector<qv::Frame>{frame({1, 2, 3, 0, 0, 0, 0, 0xF9})}));
    ASSERT_TRUE(device->read_raw());
    // read_raw adds a single read to the one write.
    EXPECT_EQ(keyboard->transfers().size(), 2u);

    // A paused transfer of an interface that is retired fails as a path that is gone.
    gate.set_pause(true);
    auto waiting = std::async(std::launch::async, [&] { return device->read_raw(); });
    // stop() wakes the paused read, which then fails with the same text as a missing path.
    gate.stop();
    auto failed = waiting.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "cant find path ");
}

TEST_F(DeviceTest, LightFramesSkipExchangesAndTakeTheirForm) {
    auto keyboard = plug<sim::WiredKeyboard>("wired", model);
    auto receiver = plug<sim::Receiver>("receiver", model);
    auto wired = open("wired");
    auto remote = open("receiver");
    ASSERT_TRUE((wired->is_24()));
    ASSERT_TRUE((remote->is_24()));
    keyboard->clear_transfers();
    receiver->clear_transfers();

    Bytes levels(32, 6);
    ASSERT_TRUE((wired->send_music(levels)));
    ASSERT_EQ(keyboard->written().size(), 1u);
    // A wired keyboard gets the music frame alone, in its wired form, built with 0x0D.
    EXPECT_EQ(keyboard->written()[0], *qv::wired_music_frame(0x0D, levels));

    ASSERT_TRUE((remote->send_music(levels)));
    EXPECT_EQ(receiver->written(),
              (std::vector<qv::Frame>{frame({0xFE, 0x0C}), *qv::packed_music_frame(0x0D, levels)}));

    // During an exchange a light frame succeeds without being written.
    ASSERT_TRUE((wired->send_msg({0x05}, 0)));
    keyboard->clear_transfers();
    EXPECT_TRUE((wired->send_screen({0x10, 0x20, 0x30})));
    // Within a second of an exchange, the screen frame reports success but writes nothing; 1200 ms
    // later the same call writes one 0x0E frame.
    EXPECT_TRUE(keyboard->transfers().empty());
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE((wired->send_screen({0x10, 0x20, 0x30})));
    EXPECT_EQ(keyboard->written(), (std::vector<qv::Frame>{frame({0x0E, 0x10, 0x20, 0x30, 0, 0, 0, 0x91})}));
}

TEST_F(DeviceTest, VanishedDeviceAnswersWithAHidapiErrorAndLeavesTheRestUsable) {
    plug<sim::WiredKeyboard>("wired", model);
    plug<sim::WiredKeyboard>("other", model);
    auto device = open("wired");
    bus->unplug("wired");
    auto sent = (device->send_msg({0x05}, 0));
    ASSERT_FALSE(sent);
    // Sending to an unplugged path gives a hidapi error text. Reopening it fails the same way,
    // while another device on the bus still works.
    EXPECT_TRUE(sent.error().text.starts_with("hidapi error: ")) << sent.error().text;

    auto reopened = hid.open(qv::DeviceInfo::from(keyboard_interface("wired"), qv::InterfaceKind::Keyboard));
    ASSERT_FALSE(reopened);
    EXPECT_TRUE(reopened.error().text.starts_with("hidapi error: "));
    EXPECT_TRUE(open("other")->send_msg({0x05}, 0));
}

// The state of a receiver is held 5 s after the latest handshake began, not the first.
TEST_F(DeviceTest, ALaterHandshakeHoldsTheStateFiveSecondsFromItself) {
    auto receiver = plug<sim::Receiver>("receiver", model);
    auto device = open("receiver");
    ASSERT_TRUE((device->send_msg({0x05}, 0)));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE((device->send_msg({0x05}, 0)));  // 3 s later
    std::this_thread::sleep_for(3s);             // 6 s after the first, 3 s after the second
    receiver->clear_transfers();
    ASSERT_TRUE((device->get_battery_state()));
    EXPECT_TRUE(receiver->transfers().empty());  // still held: no state query
}
