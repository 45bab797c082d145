#pragma once

#include "hid/hid_access.hpp"
#include "protocol/vendor_report.hpp"
#include "runtime/runtime.hpp"

#include <array>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {

inline constexpr std::size_t kInputReportSize = 65;

// One event a keyboard reported on its vendor interface.
struct VendorMessage {
    DeviceInfo info;  // the vendor interface's; its vid and pid name the keyboard
    VendorEventKind kind;
    std::array<std::uint8_t, 4> raw{};  // the report's first four bytes
};
VendorMessage make_vendor_message(const DeviceInfo& info, std::span<const std::uint8_t> report);

// An opened vendor interface. Nothing is ever written to it.
class VendorDevice {
public:
    VendorDevice(std::unique_ptr<HidHandle> handle, DeviceInfo info)
        : handle_(std::move(handle)), info_(std::move(info)) {}

    const DeviceInfo& info() const { return info_; }

    // Waits for the next input report: 65 bytes, unfilled ones 0.
    rt::Result<std::array<std::uint8_t, kInputReportSize>> read();

private:
    std::mutex lock_;  // held for the whole blocking read
    std::unique_ptr<HidHandle> handle_;
    DeviceInfo info_;
};

// Hands on a message; false when nobody listens any more, which ends the reader.
using VendorPublish = std::function<bool(VendorMessage)>;

// Reads reports on a thread of the blocking pool until the interface fails: each is
// printed ("A ::::: " and the bytes), classified and published, before the next read.
void start_vendor_reader(rt::Runtime& runtime, std::shared_ptr<VendorDevice> device, VendorPublish publish);

}  // namespace qv
