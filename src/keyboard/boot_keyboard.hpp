#pragma once

#include "hid/device_info.hpp"
#include "keyboard/feature_channel.hpp"

namespace qv {

// A keyboard in boot (firmware-update) mode: plain frame transfers, no handshake, no
// probe; it answers at once.
class BootKeyboard {
public:
    BootKeyboard(std::unique_ptr<HidHandle> handle, DeviceInfo info, Gate& gate)
        : info_(std::move(info)), channel_(std::move(handle), gate) {}

    const DeviceInfo& info() const { return info_; }

    rt::Result<void> send_raw(const Bytes& frame, CheckSumKind kind) { return channel_.write(frame, kind); }
    rt::Result<Frame> read_raw() { return channel_.read(); }

    FeatureChannel& channel() { return channel_; }

private:
    DeviceInfo info_;
    FeatureChannel channel_;
};

}  // namespace qv
