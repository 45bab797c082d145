#pragma once

#include "hid/hid_backend.hpp"
#include "protocol/vendor_report.hpp"

#include <array>
#include <memory>

namespace qv {

inline constexpr std::size_t kInputReportSize = 65;

// One event a keyboard reported on its vendor interface.
struct VendorMessage {
    DeviceInfo info;  // the vendor interface's; its vid and pid name the keyboard
    VendorEventKind kind;
    std::array<std::uint8_t, 4> raw{};  // the report's first four bytes
};
VendorMessage make_vendor_message(const DeviceInfo& info, std::span<const std::uint8_t> report);

// An opened vendor interface, read by its owner's thread. Nothing is ever written to it.
class VendorDevice {
public:
    VendorDevice(std::unique_ptr<HidHandle> handle, DeviceInfo info)
        : handle_(std::move(handle)), info_(std::move(info)) {}

    const DeviceInfo& info() const { return info_; }
    HidHandle& handle() { return *handle_; }

    // Waits for the next input report: 65 bytes, unfilled ones 0. Fails when the interface
    // went away, or when the handle was interrupted.
    rt::Result<std::array<std::uint8_t, kInputReportSize>> read();

private:
    std::unique_ptr<HidHandle> handle_;
    DeviceInfo info_;
};

}  // namespace qv
