#pragma once

#include "hid/device_info.hpp"
#include "keyboard/feature_channel.hpp"
#include "protocol/frame.hpp"
#include "runtime/sync.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv {

// A keyboard's command interface, wired or behind a 2.4 GHz receiver. A receiver cannot
// answer at once: it is polled with the state query until its keyboard is ready, and
// answers are fetched with 0xFC. Operations may run concurrently and interleave report
// by report; the only coordination is `exchanging`, which holds light frames back.
class Keyboard {
public:
    Keyboard(rt::Runtime& runtime, std::unique_ptr<HidHandle> handle, DeviceInfo info)
        : info_(std::move(info)), channel_(runtime, std::move(handle)) {}

    const DeviceInfo& info() const { return info_; }
    void set_pause(bool pause) { channel_.set_pause(pause); }

    // Whether the interface is a receiver: asked once (0xFD), then kept. A failed probe
    // keeps nothing, so the next call asks again.
    asio::awaitable<rt::Result<bool>> is_24();

    // Client frames, with the receiver handshake where one is needed.
    asio::awaitable<rt::Result<void>> send_msg(Bytes frame, CheckSumKind kind);
    asio::awaitable<rt::Result<Frame>> read_msg();
    asio::awaitable<rt::Result<Frame>> send_and_read(Bytes frame, CheckSumKind kind);

    // Receivers only (none for a wired keyboard); within 5 s of an exchange, the stored
    // state, so that polls never disturb a handshake.
    asio::awaitable<rt::Result<std::optional<FbState>>> get_battery_state();

    // Bit 31 set for a keyboard behind a receiver. Asked once, then kept.
    asio::awaitable<rt::Result<std::uint32_t>> get_id();
    // The keyboard's light-effect answer (byte 1 is its effect code).
    asio::awaitable<rt::Result<Frame>> get_led_param();

    // Live light frames: skipped, and successful, while an exchange runs or ended less
    // than 1 s ago.
    asio::awaitable<rt::Result<void>> send_screen(Bytes colour);
    asio::awaitable<rt::Result<void>> send_music(Bytes levels);

    // Cached values, read without asking the keyboard.
    std::optional<std::uint32_t> cached_id() { return *id_cache_.lock(); }
    std::optional<bool> cached_is24() { return *is24_cache_.lock(); }
    std::optional<FbState> stored_battery_state() { return *battery_state_.lock(); }
    bool exchanging();

private:
    using Clock = std::chrono::steady_clock;
    class Exchange;

    asio::awaitable<rt::Result<FbState>> get_fb_state();
    asio::awaitable<rt::Result<bool>> wait_write_ready();
    asio::awaitable<rt::Result<void>> send_fe(std::uint8_t announcement);
    void hold_state();
    bool state_held();

    // An exchange is on while any runs, and for 1 s after the last one ended.
    struct ExchangeState {
        int running = 0;
        Clock::time_point quiet_after{};
    };

    DeviceInfo info_;
    FeatureChannel channel_;
    rt::Mutex<std::optional<std::uint32_t>> id_cache_;
    rt::Mutex<std::optional<bool>> is24_cache_;
    rt::Mutex<std::optional<FbState>> battery_state_;
    rt::Mutex<ExchangeState> exchanges_;
    rt::Mutex<Clock::time_point> hold_until_;  // the state is held until 5 s after the last handshake began
};

}  // namespace qv
