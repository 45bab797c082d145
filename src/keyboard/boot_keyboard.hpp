#pragma once

#include "hid/device_info.hpp"
#include "keyboard/feature_channel.hpp"

namespace qv {

// A keyboard in boot (firmware-update) mode: plain frame transfers, no handshake, no
// probe; it answers at once.
class BootKeyboard {
public:
    BootKeyboard(rt::Runtime& runtime, std::unique_ptr<HidHandle> handle, DeviceInfo info)
        : info_(std::move(info)), channel_(runtime, std::move(handle)) {}

    const DeviceInfo& info() const { return info_; }
    void set_pause(bool pause) { channel_.set_pause(pause); }

    asio::awaitable<rt::Result<void>> send_raw(Bytes frame, CheckSumKind kind) {
        return channel_.write(std::move(frame), kind);
    }
    asio::awaitable<rt::Result<Frame>> read_raw() { return channel_.read(); }

private:
    DeviceInfo info_;
    FeatureChannel channel_;
};

}  // namespace qv
