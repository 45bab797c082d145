#pragma once

#include "qv_dev_api/cmd_list.hpp"
#include "qv_hid_device/qv_device_info.hpp"
#include "runtime/result.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

using Bytes = std::vector<std::uint8_t>;

// Builds a short frame without a braced list: g++ 12 cannot keep an initializer list
// alive across a co_await.
template <class... Byte>
Bytes bytes_of(Byte... byte) {
    Bytes out;
    (out.push_back(static_cast<std::uint8_t>(byte)), ...);
    return out;
}

// What the service does with a keyboard's command interface.
class KeyboardApi {
public:
    virtual ~KeyboardApi() = default;
    virtual const QVDeviceInfo& info() const = 0;
    virtual void set_pause(bool pause) = 0;
    // Client frames, with the receiver handshake where one is needed.
    virtual asio::awaitable<rt::Result<void>> send_msg(Bytes frame, CheckSumKind kind) = 0;
    virtual asio::awaitable<rt::Result<Frame>> read_msg() = 0;
    // Receivers only (none for a wired keyboard); within 5 s of an exchange, the stored state.
    virtual asio::awaitable<rt::Result<std::optional<FbState>>> get_battery_state() = 0;
    // Bit 31 set for a keyboard behind a receiver.
    virtual asio::awaitable<rt::Result<std::uint32_t>> get_id() = 0;
    virtual asio::awaitable<rt::Result<Frame>> get_led_param() = 0;
    // Live light frames: skipped (and successful) while an exchange runs.
    virtual asio::awaitable<rt::Result<void>> send_screen(Bytes colour) = 0;
    virtual asio::awaitable<rt::Result<void>> send_music(Bytes levels) = 0;
};

// A keyboard in boot mode: plain transfers, no handshake.
class BootApi {
public:
    virtual ~BootApi() = default;
    virtual const QVDeviceInfo& info() const = 0;
    virtual void set_pause(bool pause) = 0;
    virtual asio::awaitable<rt::Result<void>> send_raw(Bytes frame, CheckSumKind kind) = 0;
    virtual asio::awaitable<rt::Result<Frame>> read_raw() = 0;
};

}  // namespace qv
