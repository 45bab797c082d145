/*
 * Opens a vendor interface and reads its input reports on a blocking-pool thread. Each report is
 * turned into a VenderMsg and handed to a publish callback. The loop ends when a read fails or the
 * callback returns false.
 */
#include "qv_hid_device/vender_dev.hpp"

#include "runtime/console.hpp"

namespace qv {

rt::Result<std::unique_ptr<VenderDev>> VenderDev::open(HidApi& hid, const QVDeviceInfo& info) {
    auto handle = hid.open_path(info);
    if (!handle) return handle.error();
    return std::make_unique<VenderDev>(std::move(*handle), info);
}

rt::Result<std::array<std::uint8_t, kInputReportSize>> VenderDev::read() {
    std::array<std::uint8_t, kInputReportSize> report{};
    // The lock is held through the blocking read, so a second reader waits until this read
    // returns.
    std::lock_guard guard(lock_);
    auto got = handle_->read(report);
    if (!got) return got.error();
    return report;
}

std::shared_ptr<VenderDev> start_vender_reader(rt::Runtime& runtime, std::unique_ptr<VenderDev> device,
                                               VenderPublish publish) {
    std::shared_ptr<VenderDev> shared = std::move(device);
    // The lambda holds its own shared reference, so the interface stays open until the loop ends,
    // whatever the caller does with the returned pointer. The stop token is not consulted.
    runtime.spawn_blocking([device = shared, publish = std::move(publish)](std::stop_token) {
        for (;;) {
            auto report = device->read();
            if (!report) return;  // the interface went away
            console::out("A ::::: " + render_byte_string(*report));
            if (!publish(make_vender_msg(device->info(), *report))) return;
        }
    });
    return shared;
}

}  // namespace qv
