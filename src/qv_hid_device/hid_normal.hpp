#pragma once

#include "qv_dev_api/cmd_list.hpp"
#include "qv_hid_device/qv_hid.hpp"

#include <memory>
#include <mutex>

namespace qv {

// The transport of one command interface: 64-byte frames in and out.
class QVHid {
public:
    virtual ~QVHid() = default;
    virtual rt::Result<void> send_feature(const Frame& frame) = 0;
    virtual rt::Result<Frame> get_feature() = 0;
};

// QVHid on an opened handle: feature reports with report id 0, 65 bytes each.
class HidNormal final : public QVHid {
public:
    static rt::Result<std::unique_ptr<HidNormal>> open(HidApi& hid, const QVDeviceInfo& info);
    explicit HidNormal(std::unique_ptr<HidHandle> handle) : handle_(std::move(handle)) {}

    rt::Result<void> send_feature(const Frame& frame) override;
    rt::Result<Frame> get_feature() override;

private:
    std::mutex lock_;  // keeps each report transfer in one piece
    std::unique_ptr<HidHandle> handle_;
};

}  // namespace qv
