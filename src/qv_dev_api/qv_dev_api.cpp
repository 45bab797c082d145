// The keyboard operations that are more than one transfer: id, light effect, and the
// live light frames.

#include "qv_dev_api/qv_dev_api.hpp"

#include "qv_hid_device/qv_hid_device.hpp"

namespace qv {

asio::awaitable<rt::Result<std::uint32_t>> QVHidDevice::get_id() {
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        // Announced on every call, also when the id is known.
        auto announced = co_await send_fe(kAnnounceInfo);
        if (!announced) co_return announced.error();
    }
    if (auto cached = cached_id()) co_return *cached;
    auto answer = co_await send_and_read(bytes_of(kGetInfo), 0);
    if (!answer) co_return answer.error();
    std::uint8_t top = (*answer)[4];
    if (*receiver) top |= 0x80;  // ids of keyboards behind a receiver have bit 31 set
    const std::uint32_t id = (*answer)[1] | (std::uint32_t{(*answer)[2]} << 8) | (std::uint32_t{(*answer)[3]} << 16) |
                             (std::uint32_t{top} << 24);
    *id_cache_.lock() = id;
    co_return id;
}

asio::awaitable<rt::Result<Frame>> QVHidDevice::get_led_param() {
    return send_and_read(bytes_of(cmd_list().FEA_CMD_GET_LEDPARAM), 0);
}

asio::awaitable<rt::Result<void>> QVHidDevice::send_screen(Bytes colour) {
    if (exchanging()) co_return rt::Result<void>{};  // never cut into an exchange
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        auto announced = co_await send_fe(kAnnounceScreen);
        if (!announced) co_return announced;
    }
    auto frame = bytes_of(cmd_list().FEA_CMD_SET_WINDOS);
    frame.insert(frame.end(), colour.begin(), colour.end());
    co_return co_await write_cmd(std::move(frame), 0);
}

asio::awaitable<rt::Result<void>> QVHidDevice::send_music(Bytes levels) {
    if (exchanging()) co_return rt::Result<void>{};
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        auto announced = co_await send_fe(kAnnounceMusic);
        if (!announced) co_return announced;
    }
    auto frame = *receiver ? packed_music_frame(levels) : wired_music_frame(levels);
    if (!frame) co_return frame.error();
    co_return co_await write_cmd(Bytes(frame->begin(), frame->end()), 0);
}

}  // namespace qv
