// The keyboard protocol layer's own cost: frame building, classification, and a
// client exchange with a simulated wired keyboard beside the bare transfers under it.

#include "block_on.hpp"
#include "discovery/support_table.hpp"
#include "hid_bus.hpp"
#include "keyboard/keyboard.hpp"
#include "protocol/vendor_report.hpp"

#include <benchmark/benchmark.h>

namespace {

constexpr int kBatch = 100;  // exchanges per measured task, so that starting the task does not count

void BuildFrame(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes{0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (auto _ : state) benchmark::DoNotOptimize(qv::build_frame(bytes, 0));
}
BENCHMARK(BuildFrame);

void PackMusic(benchmark::State& state) {
    const std::vector<std::uint8_t> levels(32, 5);
    for (auto _ : state) benchmark::DoNotOptimize(qv::packed_music_frame(0x0D, levels));
}
BENCHMARK(PackMusic);

void ClassifyInterface(benchmark::State& state) {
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

struct WiredKeyboard {
    WiredKeyboard() {
        auto bus = std::make_unique<sim::SimulatedBus>();
        bus->plug(std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"kbd", 0xFFF0, 0x0001, 1, 6, 0, false, {}},
                                                       sim::KeyboardModel{}));
        hid = std::make_unique<qv::HidAccess>(std::move(bus));
        info = qv::DeviceInfo::from({"kbd", 0xFFF0, 0x0001, 1, 6, 0, false, {}}, qv::InterfaceKind::Keyboard);
    }
    rt::Runtime runtime{2};
    std::unique_ptr<qv::HidAccess> hid;
    qv::DeviceInfo info;
};

// sendMsg + readMsg as the relay does them (the probe is cached after the first): each
// transfer on the blocking pool.
void SendAndReadThroughDevice(benchmark::State& state) {
    WiredKeyboard keyboard;
    auto device = std::make_shared<qv::Keyboard>(keyboard.runtime, std::move(keyboard.hid->open(keyboard.info).value()),
                                                 keyboard.info);
    const std::vector<std::uint8_t> command{0x85, 0x01};
    (void)block_on(keyboard.runtime, device->is_24());
    for (auto _ : state) {
        auto exchanges = [](std::shared_ptr<qv::Keyboard> device,
                            std::vector<std::uint8_t> command) -> asio::awaitable<bool> {
            bool ok = true;
            for (int i = 0; i < kBatch; ++i) {
                auto sent = co_await device->send_msg(command, 0);
                auto answer = co_await device->read_msg();
                ok = ok && sent.ok() && answer.ok();
            }
            co_return ok;
        };
        benchmark::DoNotOptimize(block_on(keyboard.runtime, exchanges(device, command)));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SendAndReadThroughDevice)->UseRealTime();

// The same two feature reports straight on the handle, from a task as well.
void SendAndReadBare(benchmark::State& state) {
    WiredKeyboard keyboard;
    std::shared_ptr<qv::HidHandle> handle = std::move(keyboard.hid->open(keyboard.info).value());
    std::array<std::uint8_t, 65> report{0, 0x85, 0x01};
    for (auto _ : state) {
        auto exchanges = [](std::shared_ptr<qv::HidHandle> handle,
                            std::array<std::uint8_t, 65> report) -> asio::awaitable<bool> {
            bool ok = true;
            for (int i = 0; i < kBatch; ++i) {
                auto sent = handle->send_feature_report(report);
                auto answer = handle->get_feature_report(report);
                ok = ok && sent.ok() && answer.ok();
            }
            co_return ok;
        };
        benchmark::DoNotOptimize(block_on(keyboard.runtime, exchanges(handle, report)));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SendAndReadBare)->UseRealTime();

}  // namespace
