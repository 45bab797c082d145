// The keyboard protocol layer's own cost: frame building, classification, and a client
// exchange with a simulated wired keyboard beside the bare transfers under it, on the
// calling thread and through the keyboard's owner.

#include "discovery/support_table.hpp"
#include "hid_bus.hpp"
#include "keyboard/interface_owner.hpp"
#include "keyboard/keyboard.hpp"
#include "protocol/vendor_report.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

namespace {

// Each pass builds one frame from an 11-byte payload led by 0x07, with 0 as the second argument;
// DoNotOptimize keeps the result alive so the call is not dropped.
void BuildFrame(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes{0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (auto _ : state) benchmark::DoNotOptimize(qv::build_frame(bytes, 0));
}
BENCHMARK(BuildFrame);

void PackMusic(benchmark::State& state) {
    // Thirty-two levels, all 5, are packed under lead byte 0x0D, the same first byte light_bench
    // uses to pick music frames out of a keyboard's writes.
    const std::vector<std::uint8_t> levels(32, 5);
    for (auto _ : state) benchmark::DoNotOptimize(qv::packed_music_frame(0x0D, levels));
}
BENCHMARK(PackMusic);

void ClassifyInterface(benchmark::State& state) {
    // The interface takes row 9's vid and pid, so classify is timed on ids the table holds; the
    // table needs at least ten rows.
    const auto& row = qv::builtin_support_table().support[9];
    const qv::HidInterface vendor{"/dev/hidraw3", row.vid, row.pid, 0xFFFF, 1, 1, false, {}};
    const auto& table = qv::builtin_support_table();
    for (auto _ : state) benchmark::DoNotOptimize(table.classify(vendor));
}
BENCHMARK(ClassifyInterface);

void ClassifyVendorReport(benchmark::State& state) {
    const std::array<std::uint8_t, 4> head{0x05, 0x03, 0x02, 0x00};
    for (auto _ : state) benchmark::DoNotOptimize(qv::classify_vendor_report(head));
}
BENCHMARK(ClassifyVendorReport);

// One wired keyboard is plugged into a private simulated bus at path "kbd" before the bus moves
// into HidAccess, and info is built from the same fields, so opening info finds that keyboard.
struct WiredKeyboard {
    WiredKeyboard() {
        auto bus = std::make_unique<sim::SimulatedBus>();
        bus->plug(std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"kbd", 0xFFF0, 0x0001, 1, 6, 0, false, {}},
                                                       sim::KeyboardModel{}));
        hid = std::make_shared<qv::HidAccess>(std::move(bus));
        info = qv::DeviceInfo::from({"kbd", 0xFFF0, 0x0001, 1, 6, 0, false, {}}, qv::InterfaceKind::Keyboard);
    }
    std::shared_ptr<qv::HidAccess> hid;
    qv::DeviceInfo info;
    // Keyboard is handed this gate, so the fixture must outlive any Keyboard made from it.
    qv::Gate gate;
};

// sendMsg + readMsg as an interface's owner carries them out (the probe is cached after
// the first), on the calling thread.
void SendAndReadThroughDevice(benchmark::State& state) {
    WiredKeyboard keyboard;
    qv::Keyboard device(std::move(keyboard.hid->open(keyboard.info).value()), keyboard.info, keyboard.gate);
    const std::vector<std::uint8_t> command{0x85, 0x01};
    (void)device.is_24();
    for (auto _ : state) {
        auto sent = device.send_msg(command, 0);
        auto answer = device.read_msg();
        benchmark::DoNotOptimize(sent.ok() && answer.ok());
    }
}
BENCHMARK(SendAndReadThroughDevice);

// The same two feature reports straight on the handle.
void SendAndReadBare(benchmark::State& state) {
    WiredKeyboard keyboard;
    auto handle = std::move(keyboard.hid->open(keyboard.info).value());
    // Byte 0 is the report number 0, followed by the command 0x85 0x01; the remaining 62 bytes
    // stay zero.
    std::array<std::uint8_t, 65> report{0, 0x85, 0x01};
    for (auto _ : state) {
        auto sent = handle->send_feature_report(report);
        auto answer = handle->get_feature_report(report);
        benchmark::DoNotOptimize(sent.ok() && answer.ok());
    }
}
BENCHMARK(SendAndReadBare);

// sendMsg + readMsg handed to the keyboard's owner from another thread, until the
// answer is back: the one thread crossing a call makes.
void SendAndReadThroughOwner(benchmark::State& state) {
    WiredKeyboard keyboard;
    std::mutex lock;
    std::condition_variable opened_or_done;
    // One mutex and condition variable serve both waits: the open below, and each call's
    // completion in the loop.
    bool opened = false;
    qv::OwnerEvents events;
    events.opened = [&](qv::Opened) {
        {
            std::lock_guard guard(lock);
            opened = true;
        }
        opened_or_done.notify_all();
    };
    // These handlers do nothing; only opened is needed to start timing.
    events.failed = [](std::string) {};
    events.status = [](qv::StatusChange) {};
    events.vendor = [](qv::VendorMessage) {};
    auto owner = qv::InterfaceOwner::start(keyboard.info, keyboard.hid, std::move(events),
                                           std::make_shared<std::atomic<bool>>(false));
    {
        std::unique_lock guard(lock);
        // Timing starts only after the owner reports the interface open, so opening is not
        // counted.
        opened_or_done.wait(guard, [&] { return opened; });
    }
    const std::vector<std::uint8_t> command{0x85, 0x01};
    for (auto _ : state) {
        // done lives on this thread's stack and the posted task holds it by reference; waiting for
        // it before the next pass keeps it alive while the owner's thread writes it.
        bool done = false;
        owner->post([&](qv::Session* session) {
            auto sent = session->keyboard->send_msg(command, 0);
            auto answer = session->keyboard->read_msg();
            benchmark::DoNotOptimize(sent.ok() && answer.ok());
            {
                std::lock_guard guard(lock);
                done = true;
            }
            opened_or_done.notify_all();
        });
        std::unique_lock guard(lock);
        // The predicate covers a notify that comes before this wait and any spurious wakeup.
        opened_or_done.wait(guard, [&] { return done; });
    }
    // The owner is retired and given up to 5 s to finish before the fixture it uses goes out of
    // scope.
    owner->retire();
    owner->wait_finished(std::chrono::seconds(5));
}
// Real time is used because the work runs on the owner's thread, which this thread's CPU time
// would miss.
BENCHMARK(SendAndReadThroughOwner)->UseRealTime();

}  // namespace
