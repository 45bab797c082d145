#pragma once

#include "qv_hid_device/hid_backend.hpp"
#include "qv_hid_device/qv_device_info.hpp"
#include "runtime/result.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace qv {

// The process's access to the HID library: one lock serialises enumeration and
// opening (never reads or writes on an opened handle).
class HidApi {
public:
    explicit HidApi(std::shared_ptr<HidBackend> backend) : backend_(std::move(backend)) {}

    // Every supported interface, once per kind it is registered as, in library order.
    std::vector<QVDeviceInfo> enumerate_supported();
    rt::Result<std::unique_ptr<HidHandle>> open_path(const QVDeviceInfo& info);

private:
    std::mutex lock_;  // guards backend_ and interfaces_
    std::shared_ptr<HidBackend> backend_;
    std::vector<HidInterface> interfaces_;
};

}  // namespace qv
