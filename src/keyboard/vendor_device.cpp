/*
 * Builds VendorMessages from input reports and reads those reports, zero-filled, from an opened
 * vendor interface.
 */
#include "keyboard/vendor_device.hpp"

#include <algorithm>

namespace qv {

VendorMessage make_vendor_message(const DeviceInfo& info, std::span<const std::uint8_t> report) {
    VendorMessage message{info, {}, {}};
    // Copies at most the report's first four bytes; a shorter report leaves the rest of raw at 0
    // before it is classified.
    std::copy_n(report.begin(), std::min<std::size_t>(4, report.size()), message.raw.begin());
    message.kind = classify_vendor_report(message.raw);
    return message;
}

rt::Result<std::array<std::uint8_t, kInputReportSize>> VendorDevice::read() {
    std::array<std::uint8_t, kInputReportSize> report{};
    auto got = handle_->read(report);
    if (!got) return got.error();
    return report;
}

}  // namespace qv
