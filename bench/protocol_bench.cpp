// The keyboard protocol layer's own cost: frame building, classification, and a
// client exchange with a simulated wired keyboard beside the bare transfers under it.

#include "block_on.hpp"
#include "qv_dev_api/pxr_vender.hpp"
#include "qv_hid_device/qv_hid_device.hpp"
#include "qv_usb_detect/support_config.hpp"
#include "simulated_hid.hpp"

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
    for (auto _ : state) benchmark::DoNotOptimize(qv::packed_music_frame(levels));
}
BENCHMARK(PackMusic);

void ClassifyInterface(benchmark::State& state) {
    const auto& row = qv::support_config().support[9];
    const qv::HidInterface vendor{"/dev/hidraw3", row.vid, row.pid, 0xFFFF, 1, 1};
    for (auto _ : state) benchmark::DoNotOptimize(qv::classify(vendor));
}
BENCHMARK(ClassifyInterface);

void ClassifyVenderReport(benchmark::State& state) {
    const std::array<std::uint8_t, 4> head{0x05, 0x03, 0x02, 0x00};
    for (auto _ : state) benchmark::DoNotOptimize(qv::classify_vender_report(head));
}
BENCHMARK(ClassifyVenderReport);

struct WiredKeyboard {
    WiredKeyboard() {
        auto bus = std::make_unique<sim::SimulatedBus>();
        bus->plug(std::make_shared<sim::WiredKeyboard>(qv::HidInterface{"kbd", 0xFFF0, 0x0001, 1, 6, 0}, sim::KeyboardModel{}));
        hid = std::make_unique<qv::HidApi>(std::move(bus));
        info = qv::QVDeviceInfo::from({"kbd", 0xFFF0, 0x0001, 1, 6, 0}, qv::DevKind::Normal);
    }
    rt::Runtime runtime{2};
    std::unique_ptr<qv::HidApi> hid;
    qv::QVDeviceInfo info;
};

// sendMsg + readMsg as the relay does them (the probe is cached after the first).
void SendAndReadThroughDevice(benchmark::State& state) {
    WiredKeyboard keyboard;
    auto device = *qv::QVHidDevice::open(keyboard.runtime, *keyboard.hid, keyboard.info);
    const std::vector<std::uint8_t> command{0x85, 0x01};
    (void)block_on(keyboard.runtime, device->is_24());
    for (auto _ : state) {
        auto exchanges = [](std::shared_ptr<qv::QVHidDevice> device, std::vector<std::uint8_t> command) -> asio::awaitable<bool> {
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

// The same two transfers straight on the transport, from a task as well.
void SendAndReadBare(benchmark::State& state) {
    WiredKeyboard keyboard;
    auto opened = qv::HidNormal::open(*keyboard.hid, keyboard.info);
    auto transport = std::move(opened.value());
    const auto frame = *qv::build_frame(std::vector<std::uint8_t>{0x85, 0x01}, 0);
    for (auto _ : state) {
        auto exchanges = [](qv::HidNormal& transport, qv::Frame frame) -> asio::awaitable<bool> {
            bool ok = true;
            for (int i = 0; i < kBatch; ++i) {
                auto sent = transport.send_feature(frame);
                auto answer = transport.get_feature();
                ok = ok && sent.ok() && answer.ok();
            }
            co_return ok;
        };
        benchmark::DoNotOptimize(block_on(keyboard.runtime, exchanges(*transport, frame)));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(SendAndReadBare)->UseRealTime();

}  // namespace
