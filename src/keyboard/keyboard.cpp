#include "keyboard/keyboard.hpp"

#include "contract/texts.hpp"
#include "protocol/command_table.hpp"

using namespace std::chrono_literals;

namespace qv {
namespace {

constexpr int kHandshakeAttempts = 15;

}  // namespace

// Marks an exchange for as long as it lives, however it ends.
class Keyboard::Exchange {
public:
    explicit Exchange(Keyboard& keyboard) : state_(keyboard.exchanges_) { ++state_.lock()->running; }
    ~Exchange() {
        auto state = state_.lock();
        --state->running;
        state->quiet_after = std::max(state->quiet_after, Clock::now() + 1s);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

private:
    rt::Mutex<ExchangeState>& state_;
};

bool Keyboard::exchanging() {
    auto state = exchanges_.lock();
    return state->running > 0 || Clock::now() < state->quiet_after;
}

void Keyboard::hold_state() { *hold_until_.lock() = Clock::now() + 5s; }
bool Keyboard::state_held() { return Clock::now() < *hold_until_.lock(); }

asio::awaitable<rt::Result<FbState>> Keyboard::get_fb_state() {
    auto answer = co_await channel_.write_read(Bytes{kStateQuery}, kNoCheckSum);
    if (!answer) co_return answer.error();
    co_return parse_fb_state(*answer);
}

asio::awaitable<rt::Result<bool>> Keyboard::is_24() {
    if (auto cached = cached_is24()) co_return *cached;
    auto answer = co_await channel_.write_read(Bytes{kReceiverProbe}, kNoCheckSum);
    if (!answer) co_return answer.error();
    const bool receiver = is_receiver_answer(*answer);
    *is24_cache_.lock() = receiver;
    co_return receiver;
}

asio::awaitable<rt::Result<bool>> Keyboard::wait_write_ready() {
    for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
        co_await rt::sleep_for(100ms);
        auto state = co_await get_fb_state();
        if (!state) co_return state.error();
        if (!state->is_online) co_return rt::Error{text::kNotOnline};
        if (state->write_ready) co_return true;
        co_await rt::sleep_for(100ms);
    }
    co_return false;
}

asio::awaitable<rt::Result<void>> Keyboard::send_msg(Bytes frame, CheckSumKind kind) {
    Exchange exchange(*this);
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        hold_state();
        auto ready = co_await wait_write_ready();
        if (!ready) co_return ready.error();
        if (!*ready) co_return rt::Error{text::kWaitWriteTimeout};
    }
    auto written = co_await channel_.write(std::move(frame), kind);
    if (!written) co_return written;
    if (*receiver) {
        // The keyboard takes the command; a result of "not ready yet" is fine here.
        auto settled = co_await wait_write_ready();
        if (!settled) co_return settled.error();
    }
    co_return rt::Result<void>{};
}

asio::awaitable<rt::Result<Frame>> Keyboard::read_msg() {
    Exchange exchange(*this);
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        hold_state();
        bool reply_ready = false;
        for (int attempt = 0; attempt < kHandshakeAttempts && !reply_ready; ++attempt) {
            co_await rt::sleep_for(100ms);
            auto state = co_await get_fb_state();
            if (!state) co_return state.error();
            if (!state->is_online) co_return rt::Error{text::kNotOnline};
            reply_ready = state->reply_ready;
            if (!reply_ready) co_await rt::sleep_for(100ms);
        }
        if (!reply_ready) co_return rt::Error{text::kWaitReadTimeout};
        co_await rt::sleep_for(10ms);
        auto fetched = co_await channel_.write(Bytes{kFetchAnswer}, kNoCheckSum);
        if (!fetched) co_return fetched.error();
        co_await rt::sleep_for(20ms);
    }
    co_return co_await channel_.read();
}

asio::awaitable<rt::Result<Frame>> Keyboard::send_and_read(Bytes frame, CheckSumKind kind) {
    auto sent = co_await send_msg(std::move(frame), kind);
    if (!sent) co_return sent.error();
    co_await rt::sleep_for(10ms);
    co_return co_await read_msg();
}

asio::awaitable<rt::Result<void>> Keyboard::send_fe(std::uint8_t announcement) {
    auto written = co_await channel_.write(Bytes{kAnnounce, announcement}, kNoCheckSum);
    if (!written) co_return written;
    co_await rt::sleep_for(10ms);
    co_return rt::Result<void>{};
}

asio::awaitable<rt::Result<std::optional<FbState>>> Keyboard::get_battery_state() {
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (!*receiver) co_return std::optional<FbState>{};
    if (!state_held()) {
        auto state = co_await get_fb_state();
        if (!state) co_return state.error();
        *battery_state_.lock() = *state;
    }
    co_return stored_battery_state();
}

asio::awaitable<rt::Result<std::uint32_t>> Keyboard::get_id() {
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        // Announced on every call, also when the id is known.
        auto announced = co_await send_fe(kAnnounceInfo);
        if (!announced) co_return announced.error();
    }
    if (auto cached = cached_id()) co_return *cached;
    auto answer = co_await send_and_read(Bytes{kGetInfo}, 0);
    if (!answer) co_return answer.error();
    const auto id = device_id_of(*answer, *receiver);
    *id_cache_.lock() = id;
    co_return id;
}

asio::awaitable<rt::Result<Frame>> Keyboard::get_led_param() {
    return send_and_read(Bytes{command_table().FEA_CMD_GET_LEDPARAM}, 0);
}

asio::awaitable<rt::Result<void>> Keyboard::send_screen(Bytes colour) {
    if (exchanging()) co_return rt::Result<void>{};  // never cut into an exchange
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        auto announced = co_await send_fe(kAnnounceScreen);
        if (!announced) co_return announced;
    }
    Bytes frame{command_table().FEA_CMD_SET_WINDOWS};
    frame.insert(frame.end(), colour.begin(), colour.end());
    co_return co_await channel_.write(std::move(frame), 0);
}

asio::awaitable<rt::Result<void>> Keyboard::send_music(Bytes levels) {
    if (exchanging()) co_return rt::Result<void>{};
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        auto announced = co_await send_fe(kAnnounceMusic);
        if (!announced) co_return announced;
    }
    const auto code = command_table().FEA_CMD_SET_AUDIO;
    auto frame = *receiver ? packed_music_frame(code, levels) : wired_music_frame(code, levels);
    if (!frame) co_return frame.error();
    co_return co_await channel_.write(Bytes(frame->begin(), frame->end()), 0);
}

}  // namespace qv
