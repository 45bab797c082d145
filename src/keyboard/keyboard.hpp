#pragma once

#include "hid/device_info.hpp"
#include "keyboard/feature_channel.hpp"
#include "protocol/frame.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv {

// A keyboard's command interface, wired or behind a 2.4 GHz receiver, as its owner's
// thread drives it: every operation runs start to finish, one at a time. A receiver
// cannot answer at once: it is polled with the state query until its keyboard is ready,
// and answers are fetched with 0xFC.
class Keyboard {
public:
    Keyboard(std::unique_ptr<HidHandle> handle, DeviceInfo info, Gate& gate)
        : info_(std::move(info)), channel_(std::move(handle), gate) {}

    const DeviceInfo& info() const { return info_; }

    // Whether the interface is a receiver: asked once (0xFD), then kept. A failed probe
    // keeps nothing, so the next call asks again.
    rt::Result<bool> is_24();

    // Client frames, with the receiver handshake where one is needed.
    rt::Result<void> send_msg(const Bytes& frame, CheckSumKind kind);
    rt::Result<Frame> read_msg();
    rt::Result<Frame> send_and_read(const Bytes& frame, CheckSumKind kind);

    // Receivers only (none for a wired keyboard); within 5 s of a handshake, the stored
    // state, so that polls never disturb one.
    rt::Result<std::optional<FbState>> get_battery_state();

    // Bit 31 set for a keyboard behind a receiver. Asked once, then kept.
    rt::Result<std::uint32_t> get_id();
    // The keyboard's light-effect answer (byte 1 is its effect code).
    rt::Result<Frame> get_led_param();

    // Live light frames: skipped, and successful, less than 1 s after an exchange.
    rt::Result<void> send_screen(const Bytes& colour);
    rt::Result<void> send_music(const Bytes& levels);

    // Cached values, read without asking the keyboard.
    std::optional<std::uint32_t> cached_id() const { return id_; }
    std::optional<bool> cached_is24() const { return is24_; }
    std::optional<FbState> stored_battery_state() const { return battery_state_; }
    // An exchange ended less than 1 s ago.
    bool exchanging() const { return Clock::now() < quiet_until_; }

    FeatureChannel& channel() { return channel_; }

private:
    using Clock = std::chrono::steady_clock;
    class Exchange;

    rt::Result<FbState> get_fb_state();
    rt::Result<bool> wait_write_ready();
    rt::Result<void> send_fe(std::uint8_t announcement);

    DeviceInfo info_;
    FeatureChannel channel_;
    std::optional<std::uint32_t> id_;
    std::optional<bool> is24_;
    std::optional<FbState> battery_state_;
    Clock::time_point quiet_until_{};  // light frames wait for this after an exchange
    Clock::time_point hold_until_{};   // the state is held until 5 s after the last handshake began
};

}  // namespace qv
