#include "keyboard/vendor_device.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

#include <algorithm>

namespace qv {

VendorMessage make_vendor_message(const DeviceInfo& info, std::span<const std::uint8_t> report) {
    VendorMessage message{info, {}, {}};
    std::copy_n(report.begin(), std::min<std::size_t>(4, report.size()), message.raw.begin());
    message.kind = classify_vendor_report(message.raw);
    return message;
}

rt::Result<std::array<std::uint8_t, kInputReportSize>> VendorDevice::read() {
    std::array<std::uint8_t, kInputReportSize> report{};
    std::lock_guard guard(lock_);
    auto got = handle_->read(report);
    if (!got) return got.error();
    return report;
}

void start_vendor_reader(rt::Runtime& runtime, std::shared_ptr<VendorDevice> device, VendorPublish publish) {
    runtime.spawn_blocking([device = std::move(device), publish = std::move(publish)](std::stop_token) {
        for (;;) {
            auto report = device->read();
            if (!report) return;  // the interface went away
            console::out(text::kVendorReport + render_byte_string(*report));
            if (!publish(make_vendor_message(device->info(), *report))) return;
        }
    });
}

}  // namespace qv
