#include "keyboard/interface_owner.hpp"
#include "console_capture.hpp"
#include "hid_bus.hpp"
#include "protocol/command_table.hpp"
#include "runtime/census.hpp"
#include "runtime/thread_name.hpp"
#include "test_servers.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using qv::InterfaceOwner;

namespace {

// What an owner told, in order.
class Events {
public:
    qv::OwnerEvents make() {
        qv::OwnerEvents events;
        events.opened = [this](qv::Opened) { note([&] { ++opened; }); };
        events.failed = [this](std::string why) { note([&] { failed.push_back(std::move(why)); }); };
        events.status = [](qv::StatusChange) {};
        events.vendor = [this](qv::VendorMessage message) { note([&] { vendor.push_back(std::move(message)); }); };
        return events;
    }
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, pred);
    }

    std::mutex lock;  // guards the fields below
    int opened = 0;
    std::vector<std::string> failed;
    std::vector<qv::VendorMessage> vendor;

private:
    template <class Change>
    void note(Change change) {
        {
            std::lock_guard guard(lock);
            change();
        }
        changed.notify_all();
    }
    std::condition_variable changed;
};

class OwnerTest : public ::testing::Test {
protected:
    // A wired keyboard's command interface, plugged and opened by an owner of its own.
    std::shared_ptr<InterfaceOwner> keyboard(const std::string& name, Events& events) {
        auto device = std::make_shared<sim::WiredKeyboard>(
            qv::HidInterface{"sim/" + name + "/kbd", 0xFFF0, 0x0001, 1, 6, 0, false, {}}, sim::KeyboardModel{});
        devices[name] = device;
        bus->plug(device);
        auto owner = start(node_of("sim/" + name + "/kbd", qv::InterfaceKind::Keyboard), events);
        EXPECT_TRUE(events.wait([&] { return events.opened == 1; }));
        return owner;
    }

    std::shared_ptr<InterfaceOwner> start(const qv::DeviceInfo& info, Events& events) {
        auto owner = InterfaceOwner::start(info, hid, events.make(), held);
        owners.push_back(owner);
        return owner;
    }

    // The node as the bus enumerates it: its path and its plug.
    qv::DeviceInfo node_of(const std::string& path, qv::InterfaceKind kind) {
        for (const auto& node : bus->enumerate())
            if (node.raw_path == path) return qv::DeviceInfo::from(node, kind);
        ADD_FAILURE() << "no node " << path;
        return {};
    }

    void TearDown() override {
        for (auto& owner : owners) owner->retire();
        for (auto& owner : owners) EXPECT_TRUE(owner->wait_finished(6s));
    }

    std::shared_ptr<sim::SimulatedBus> bus = std::make_shared<sim::SimulatedBus>();
    std::shared_ptr<qv::HidAccess> hid = std::make_shared<qv::HidAccess>(bus);
    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
    std::map<std::string, std::shared_ptr<sim::SimInterface>> devices;
    std::vector<std::shared_ptr<InterfaceOwner>> owners;
};

// Waits until `count` calls have answered.
class Answers {
public:
    void add() {
        {
            std::lock_guard guard(lock_);
            ++done_;
        }
        changed_.notify_all();
    }
    bool wait(int count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return done_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int done_ = 0;
};

}  // namespace

// Every transfer of one interface runs on its owner's thread, named after the interface;
// two interfaces never share one; each caller's calls reach the keyboard in the order
// they were made.
TEST_F(OwnerTest, CallsOfOneInterfaceRunOnItsOwnThreadInArrivalOrder) {
    Events events1, events2;
    std::map<std::string, std::shared_ptr<InterfaceOwner>> owners_by_name{{"k1", keyboard("k1", events1)},
                                                                          {"k2", keyboard("k2", events2)}};
    std::mutex lock;
    std::map<std::string, std::set<std::thread::id>> threads;
    std::map<std::string, std::set<std::string>> names;
    Answers answers;
    constexpr int kCallers = 4, kCallsEach = 30;  // 60 calls for each keyboard: all fit in its queue
    {
        std::vector<std::jthread> callers;
        for (int caller = 0; caller < kCallers; ++caller)
            callers.emplace_back([&, caller] {
                for (int n = 0; n < kCallsEach; ++n) {
                    const std::string name = (caller + n) % 2 ? "k1" : "k2";
                    const qv::Bytes frame{0x05, static_cast<std::uint8_t>(caller), static_cast<std::uint8_t>(n)};
                    const auto posted = owners_by_name[name]->post([&, name, frame](qv::Session* session) {
                        {
                            std::lock_guard guard(lock);
                            threads[name].insert(std::this_thread::get_id());
                            names[name].insert(rt::this_thread_name());
                        }
                        EXPECT_TRUE(session && session->keyboard->send_msg(frame, 2));
                        answers.add();
                    });
                    EXPECT_EQ(posted, InterfaceOwner::Posted::Queued);
                }
            });
    }
    ASSERT_TRUE(answers.wait(kCallers * kCallsEach));

    EXPECT_EQ(threads["k1"].size(), 1u);
    EXPECT_EQ(threads["k2"].size(), 1u);
    EXPECT_NE(*threads["k1"].begin(), *threads["k2"].begin());
    EXPECT_EQ(names["k1"], std::set<std::string>{"qv-hid k1/kbd"});
    EXPECT_EQ(names["k2"], std::set<std::string>{"qv-hid k2/kbd"});
    for (const auto& name : {"k1", "k2"}) {
        std::map<int, std::vector<int>> by_caller;
        for (const auto& frame : devices[name]->written())
            if (frame[0] == 0x05) by_caller[frame[1]].push_back(frame[2]);
        ASSERT_EQ(by_caller.size(), std::size_t{kCallers}) << name;
        for (auto& [caller, numbers] : by_caller) {
            EXPECT_EQ(numbers.size(), std::size_t{kCallsEach / 2}) << name << " caller " << caller;
            EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << name << " caller " << caller;
        }
    }
}

// A keyboard whose transfers hang holds up its own calls only; calls for it queue up to
// the bound, and past it are refused at once; retiring it fails the calls still waiting.
TEST_F(OwnerTest, AStalledInterfaceHoldsUpItsOwnCallsOnly) {
    Events events1, events2;
    auto stalled = keyboard("k1", events1);
    auto other = keyboard("k2", events2);
    devices["k1"]->clear_transfers();
    devices["k1"]->set_stall(3000ms);

    Answers answered;
    std::atomic<int> gone = 0;
    const auto call = [&](qv::Session* session) {
        if (!session)
            ++gone;
        else
            (void)session->keyboard->send_msg({0x05}, 2);
        answered.add();
    };
    ASSERT_EQ(stalled->post(call), InterfaceOwner::Posted::Queued);
    ASSERT_TRUE(eventually([&] { return devices["k1"]->in_transfer(); }, 2s));
    for (std::size_t i = 0; i < InterfaceOwner::kWaitingCalls; ++i)
        ASSERT_EQ(stalled->post(call), InterfaceOwner::Posted::Queued) << i;
    EXPECT_EQ(stalled->post(call), InterfaceOwner::Posted::Full);

    Answers meanwhile;
    ASSERT_EQ(other->post([&](qv::Session* session) {
        EXPECT_TRUE(session->keyboard->send_msg({0x05, 0x02}, 2));
        meanwhile.add();
    }),
              InterfaceOwner::Posted::Queued);
    ASSERT_TRUE(meanwhile.wait(1));
    EXPECT_TRUE(devices["k1"]->written().empty()) << "the other keyboard waited for the stalled one";

    stalled->retire();
    EXPECT_EQ(stalled->post(call), InterfaceOwner::Posted::Gone);
    ASSERT_TRUE(stalled->wait_finished(6s));  // after the transfer in hand
    EXPECT_TRUE(answered.wait(1 + InterfaceOwner::kWaitingCalls));
    EXPECT_EQ(gone, static_cast<int>(InterfaceOwner::kWaitingCalls));
}

// A vendor interface's owner prints each report, hands it on in order, and ends at once
// when it is retired, with no report to wake it.
TEST_F(OwnerTest, AVendorOwnerHandsReportsOnAndEndsWhenRetired) {
    auto vendor = std::make_shared<sim::VendorInterface>(
        qv::HidInterface{"sim/k/vendor", 0xFFF0, 0x0001, 0xFFFF, 1, 1, false, {}});
    bus->plug(vendor);
    const auto owners_before = rt::census().owners.load();
    Events events;
    ConsoleCapture console;
    auto owner = start(node_of("sim/k/vendor", qv::InterfaceKind::Vendor), events);
    ASSERT_TRUE(events.wait([&] { return events.opened == 1; }));
    vendor->push_report({0x05, 0x0F, 0x01, 0x00});
    vendor->push_report({0x41, 0x42});
    ASSERT_TRUE(events.wait([&] { return events.vendor.size() == 2; }));

    owner->retire();
    ASSERT_TRUE(owner->wait_finished(2s));
    EXPECT_TRUE(eventually([&] { return rt::census().owners == owners_before; }, 2s));
    EXPECT_EQ(events.vendor[0].kind.tag, qv::VendorEventKind::Tag::Start);
    EXPECT_EQ(events.vendor[0].info.path, "sim/k/vendor");
    EXPECT_EQ(events.vendor[1].raw, (std::array<std::uint8_t, 4>{0x41, 0x42, 0, 0}));
    const auto text = console.text();
    EXPECT_TRUE(text.starts_with("A ::::: b\"\\x05\\x0f\\x01\\0")) << text;
    EXPECT_NE(text.find("\nA ::::: b\"AB\\0"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);  // nothing more when it ends
}

// An interface listed before the seat's access to it is tried again until it opens. One
// whose node is another plug's by the time it opens is given up without a word: that plug
// has an owner of its own.
TEST_F(OwnerTest, OpeningWaitsForTheSeatAndLeavesALaterPlugOfTheNodeAlone) {
    auto late = std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"sim/a/kbd", 0xFFF0, 1, 1, 6, 0, false, {}},
                                                     sim::KeyboardModel{});
    bus->plug(late, /*granted=*/false);
    Events waiting;
    start(node_of("sim/a/kbd", qv::InterfaceKind::Keyboard), waiting);
    bus->grant("sim/a/kbd");
    EXPECT_TRUE(waiting.wait([&] { return waiting.opened == 1; }));

    ConsoleCapture console;
    auto first = std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"sim/b/kbd", 0xFFF0, 1, 1, 6, 0, false, {}},
                                                      sim::KeyboardModel{});
    bus->plug(first, /*granted=*/false);
    Events replaced;
    start(node_of("sim/b/kbd", qv::InterfaceKind::Keyboard), replaced);
    bus->unplug("sim/b/kbd");
    auto second = std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"sim/b/kbd", 0xFFF0, 1, 1, 6, 0, false, {}},
                                                       sim::KeyboardModel{});
    bus->plug(second);
    ASSERT_TRUE(replaced.wait([&] { return !replaced.failed.empty(); }));
    EXPECT_EQ(replaced.failed, std::vector<std::string>{""});
    EXPECT_EQ(replaced.opened, 0);
    EXPECT_TRUE(second->transfers().empty());
    EXPECT_EQ(console.text(), "");
}

// A keyboard busy with a frame gets only the newest value next, never a backlog.
TEST_F(OwnerTest, LightFramesTakeOnlyTheNewestValue) {
    Events events;
    auto owner = keyboard("k1", events);
    qv::LightValues levels;
    owner->follow(qv::LightStream::Music, levels);
    const auto music_frames = [&] {
        std::vector<qv::Frame> music;
        for (const auto& frame : devices["k1"]->written())
            if (frame[0] == qv::command_table().FEA_CMD_SET_AUDIO) music.push_back(frame);
        return music;
    };
    // Frames wait out the second after the keyboard was asked for its id and light mode.
    ASSERT_TRUE(eventually(
        [&] {
            levels.send(qv::Bytes(32, 1));
            return !music_frames().empty();
        },
        5s));

    devices["k1"]->set_stall(300ms);
    devices["k1"]->clear_transfers();
    for (std::uint8_t level = 2; level <= 6; ++level) levels.send(qv::Bytes(32, level));
    const auto newest = *qv::wired_music_frame(0x0D, qv::Bytes(32, 6));
    ASSERT_TRUE(eventually(
        [&] {
            const auto frames = music_frames();
            return !frames.empty() && frames.back() == newest;
        },
        3s));
    EXPECT_LE(music_frames().size(), 2u);  // the value in hand when the rest came, then the newest
}
