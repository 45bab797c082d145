#pragma once

#include "qv_dev_api/pxr_vender.hpp"
#include "qv_hid_device/qv_hid.hpp"
#include "runtime/runtime.hpp"

#include <array>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {

inline constexpr std::size_t kInputReportSize = 65;

// An opened vendor interface. Nothing is ever written to it.
class VenderDev {
public:
    static rt::Result<std::unique_ptr<VenderDev>> open(HidApi& hid, const QVDeviceInfo& info);
    VenderDev(std::unique_ptr<HidHandle> handle, QVDeviceInfo info) : handle_(std::move(handle)), info_(std::move(info)) {}

    const QVDeviceInfo& info() const { return info_; }

    // Waits for the next input report: 65 bytes, unfilled ones 0.
    rt::Result<std::array<std::uint8_t, kInputReportSize>> read();

private:
    std::mutex lock_;  // held for the whole blocking read
    std::unique_ptr<HidHandle> handle_;
    QVDeviceInfo info_;
};

// Publishes a message; false when nobody listens any more, which ends the reader.
using VenderPublish = std::function<bool(VenderMsg)>;

// Reads reports on a thread of the blocking pool until the interface fails: each is
// printed ("A ::::: " and the bytes), classified and published, before the next read.
std::shared_ptr<VenderDev> start_vender_reader(rt::Runtime& runtime, std::unique_ptr<VenderDev> device,
                                               VenderPublish publish);

}  // namespace qv
