#pragma once

#include "qv_dev_api/qv_dev_api.hpp"
#include "qv_hid_device/hid_normal.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <memory>
#include <optional>

namespace qv {

inline constexpr const char* kNotOnline = "dev is not online";
inline constexpr const char* kWaitWriteTimeout = "fb wait write 超时";
inline constexpr const char* kWaitReadTimeout = "fb wait read 超时";

// One opened command interface (a keyboard, or a keyboard in boot mode). Its
// operations may run concurrently; they interleave report by report. Every lock guards
// one field and is never held across a wait or together with another.
class QVHidDevice final : public KeyboardApi, public BootApi {
public:
    static rt::Result<std::shared_ptr<QVHidDevice>> open(rt::Runtime& runtime, HidApi& hid, const QVDeviceInfo& info);
    QVHidDevice(rt::Runtime& runtime, std::unique_ptr<QVHid> hid, QVDeviceInfo info);

    const QVDeviceInfo& info() const override { return info_; }
    void set_pause(bool pause) override;
    bool get_pause();

    // Raw transfers; both wait while paused.
    asio::awaitable<rt::Result<void>> write_cmd(Bytes frame, CheckSumKind kind);
    asio::awaitable<rt::Result<Frame>> read_answer();
    asio::awaitable<rt::Result<Frame>> write_read(Bytes frame, CheckSumKind kind);

    // The receiver handshake.
    asio::awaitable<rt::Result<FbState>> get_fb_state();
    asio::awaitable<rt::Result<bool>> is_24();
    asio::awaitable<rt::Result<bool>> wait_write_ready();

    asio::awaitable<rt::Result<void>> send_msg(Bytes frame, CheckSumKind kind) override;
    asio::awaitable<rt::Result<Frame>> read_msg() override;
    asio::awaitable<rt::Result<Frame>> send_and_read(Bytes frame, CheckSumKind kind);
    asio::awaitable<rt::Result<void>> send_fe(std::uint8_t announcement);
    asio::awaitable<rt::Result<std::optional<FbState>>> get_battery_state() override;

    asio::awaitable<rt::Result<std::uint32_t>> get_id() override;
    asio::awaitable<rt::Result<Frame>> get_led_param() override;
    asio::awaitable<rt::Result<void>> send_screen(Bytes colour) override;
    asio::awaitable<rt::Result<void>> send_music(Bytes levels) override;

    asio::awaitable<rt::Result<void>> send_raw(Bytes frame, CheckSumKind kind) override;
    asio::awaitable<rt::Result<Frame>> read_raw() override;

    // Cached values, read without asking the keyboard.
    std::optional<std::uint32_t> cached_id();
    std::optional<bool> cached_is24();
    std::optional<FbState> stored_battery_state();
    bool exchanging();

private:
    // `exchanging` is raised for each handshaked exchange and dropped 1 s after it ends,
    // however it ends; a drop scheduled by an earlier exchange never ends a later one.
    struct ExchangeFlag {
        bool exchanging = false;
        std::uint64_t generation = 0;
    };
    class ExchangeScope;

    void hold_state();

    rt::Runtime& runtime_;
    QVDeviceInfo info_;
    rt::Mutex<std::optional<std::uint32_t>> id_cache_;
    rt::Mutex<bool> pause_{false};
    std::shared_ptr<QVHid> hid_;
    rt::Mutex<std::optional<bool>> is24_cache_;
    std::shared_ptr<rt::Mutex<std::optional<FbState>>> battery_state_ = std::make_shared<rt::Mutex<std::optional<FbState>>>();
    std::shared_ptr<rt::Mutex<ExchangeFlag>> exchanging_ = std::make_shared<rt::Mutex<ExchangeFlag>>();
    std::shared_ptr<rt::Mutex<bool>> state_hold_ = std::make_shared<rt::Mutex<bool>>(false);
    rt::Mutex<rt::TaskHandle> hold_timer_;
};

}  // namespace qv
