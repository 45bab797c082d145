/*
 * Drives one keyboard command interface over a QVHid transport. Every transfer waits while the
 * device is paused. When is_24 reports a receiver, send_msg and read_msg wrap each command in a
 * handshake. The handshake polls the feedback state until it is write-ready or reply-ready. Each
 * handshaked exchange raises the exchanging flag through ExchangeScope. It also starts a 5 s hold,
 * during which get_battery_state serves its stored state instead of querying. The raw calls and
 * send_fe skip the handshake.
 */
#include "qv_hid_device/qv_hid_device.hpp"

using namespace std::chrono_literals;

namespace qv {
namespace {

constexpr int kHandshakeAttempts = 15;

}  // namespace

// RAII marker for one exchange. Taking a new generation lets a late drop tell that another
// exchange has started since. For example, exchange A takes generation 3 and B starts 0.5 s later
// with generation 4. When A's drop fires, it sees 4, not 3, and leaves the flag raised.
class QVHidDevice::ExchangeScope {
public:
    explicit ExchangeScope(QVHidDevice& device) : runtime_(device.runtime_), flag_(device.exchanging_) {
        auto flag = flag_->lock();
        flag->exchanging = true;
        generation_ = ++flag->generation;
    }
    ~ExchangeScope() {
        // The drop runs as a detached task that owns its own reference to the flag, so it can
        // still finish after the device is gone. It runs on every way out of a coroutine holding
        // the scope, early error returns included.
        runtime_.spawn_detached([](std::shared_ptr<rt::Mutex<ExchangeFlag>> flag, std::uint64_t generation) -> asio::awaitable<void> {
            co_await rt::sleep_for(1s);
            auto state = flag->lock();
            if (state->generation == generation) state->exchanging = false;
        }(flag_, generation_));
    }
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;

private:
    rt::Runtime& runtime_;
    std::shared_ptr<rt::Mutex<ExchangeFlag>> flag_;
    std::uint64_t generation_;
};

// Opening fails with the transport's error when the path cannot be opened.
rt::Result<std::shared_ptr<QVHidDevice>> QVHidDevice::open(rt::Runtime& runtime, HidApi& hid, const QVDeviceInfo& info) {
    auto transport = HidNormal::open(hid, info);
    if (!transport) return transport.error();
    return std::make_shared<QVHidDevice>(runtime, std::move(*transport), info);
}

QVHidDevice::QVHidDevice(rt::Runtime& runtime, std::unique_ptr<QVHid> hid, QVDeviceInfo info)
    : runtime_(runtime), info_(std::move(info)), hid_(std::move(hid)) {}

void QVHidDevice::set_pause(bool pause) { *pause_.lock() = pause; }
bool QVHidDevice::get_pause() { return *pause_.lock(); }

std::optional<std::uint32_t> QVHidDevice::cached_id() { return *id_cache_.lock(); }
std::optional<bool> QVHidDevice::cached_is24() { return *is24_cache_.lock(); }
std::optional<FbState> QVHidDevice::stored_battery_state() { return *battery_state_->lock(); }
bool QVHidDevice::exchanging() { return exchanging_->lock()->exchanging; }

asio::awaitable<rt::Result<void>> QVHidDevice::write_cmd(Bytes bytes, CheckSumKind kind) {
    // Over-long input is rejected at once, before any pause wait. build_frame then turns the bytes
    // into a full frame with the requested checksum.
    if (bytes.size() > kFrameSize) co_return rt::Error{kFrameTooLong};
    while (get_pause()) co_await rt::sleep_for(10ms);
    auto frame = build_frame(bytes, kind);
    if (!frame) co_return frame.error();
    co_return hid_->send_feature(*frame);
}

asio::awaitable<rt::Result<Frame>> QVHidDevice::read_answer() {
    while (get_pause()) co_await rt::sleep_for(10ms);
    co_return hid_->get_feature();
}

asio::awaitable<rt::Result<Frame>> QVHidDevice::write_read(Bytes frame, CheckSumKind kind) {
    auto written = co_await write_cmd(std::move(frame), kind);
    if (!written) co_return written.error();
    // A 10 ms gap separates the command from fetching its answer.
    co_await rt::sleep_for(10ms);
    co_return co_await read_answer();
}

asio::awaitable<rt::Result<FbState>> QVHidDevice::get_fb_state() {
    auto answer = co_await write_read(bytes_of(kStateQuery), kNoCheckSum);
    if (!answer) co_return answer.error();
    co_return parse_fb_state(*answer);
}

asio::awaitable<rt::Result<bool>> QVHidDevice::is_24() {
    // Only a successful probe or a non-Normal kind fills the cache, so the answer is fixed for the
    // device's lifetime once known.
    if (auto cached = cached_is24()) co_return *cached;
    if (info_.dev_type != DevKind::Normal) {
        *is24_cache_.lock() = false;  // boot-mode keyboards are never probed
        co_return false;
    }
    auto answer = co_await write_read(bytes_of(kReceiverProbe), kNoCheckSum);
    if (!answer) co_return answer.error();  // nothing stored: the next call probes again
    // A receiver is recognised by an answer whose first two bytes are 0xAA 0x55. Any other answer
    // caches false.
    const bool receiver = (*answer)[0] == 0xAA && (*answer)[1] == 0x55;
    *is24_cache_.lock() = receiver;
    co_return receiver;
}

asio::awaitable<rt::Result<bool>> QVHidDevice::wait_write_ready() {
    // Each attempt sleeps 100 ms, queries the state, and sleeps another 100 ms if not yet ready.
    // All 15 attempts therefore take about 3 s before false is returned. A failed query or an
    // offline report ends the wait at once with an error.
    for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
        co_await rt::sleep_for(100ms);
        auto state = co_await get_fb_state();
        if (!state) co_return state.error();
        if (!state->is_online) co_return rt::Error{kNotOnline};
        if (state->write_ready) co_return true;
        co_await rt::sleep_for(100ms);
    }
    co_return false;
}

void QVHidDevice::hold_state() {
    auto timer = hold_timer_.lock();
    // Aborting the pending timer makes the latest call restart the 5 s window. Calls at t=0 and
    // t=3 s keep the hold until t=8 s.
    timer->abort();
    *state_hold_->lock() = true;
    *timer = runtime_.spawn([](std::shared_ptr<rt::Mutex<bool>> hold) -> asio::awaitable<void> {
        co_await rt::sleep_for(5s);
        *hold->lock() = false;
    }(state_hold_));
}

asio::awaitable<rt::Result<void>> QVHidDevice::send_msg(Bytes frame, CheckSumKind kind) {
    // The scope is created first, so the exchanging flag also covers the receiver probe and both
    // handshakes.
    ExchangeScope exchange(*this);
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        // The hold starts before the first state poll, so background battery reads stop asking
        // while this exchange polls.
        hold_state();
        auto ready = co_await wait_write_ready();
        if (!ready) co_return ready.error();
        if (!*ready) co_return rt::Error{kWaitWriteTimeout};
    }
    auto written = co_await write_cmd(std::move(frame), kind);
    if (!written) co_return written;
    if (*receiver) {
        // The keyboard takes the command; a result of "not ready yet" is fine here.
        auto settled = co_await wait_write_ready();
        if (!settled) co_return settled.error();
    }
    co_return rt::Result<void>{};
}

asio::awaitable<rt::Result<Frame>> QVHidDevice::read_msg() {
    ExchangeScope exchange(*this);
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    if (*receiver) {
        // The reply is polled like wait_write_ready, but on reply_ready. Once it is ready, the
        // answer is requested with the fetch command and then read as a plain report.
        hold_state();
        bool reply_ready = false;
        for (int attempt = 0; attempt < kHandshakeAttempts && !reply_ready; ++attempt) {
            co_await rt::sleep_for(100ms);
            auto state = co_await get_fb_state();
            if (!state) co_return state.error();
            if (!state->is_online) co_return rt::Error{kNotOnline};
            reply_ready = state->reply_ready;
            if (!reply_ready) co_await rt::sleep_for(100ms);
        }
        if (!reply_ready) co_return rt::Error{kWaitReadTimeout};
        co_await rt::sleep_for(10ms);
        auto fetched = co_await write_cmd(bytes_of(kFetchAnswer), kNoCheckSum);
        if (!fetched) co_return fetched.error();
        co_await rt::sleep_for(10ms);
        co_await rt::sleep_for(10ms);
    }
    co_return co_await read_answer();
}

asio::awaitable<rt::Result<Frame>> QVHidDevice::send_and_read(Bytes frame, CheckSumKind kind) {
    auto sent = co_await send_msg(std::move(frame), kind);
    if (!sent) co_return sent.error();
    // A 10 ms gap follows the send. The read then runs its own handshake and exchange scope.
    co_await rt::sleep_for(10ms);
    co_return co_await read_msg();
}

asio::awaitable<rt::Result<void>> QVHidDevice::send_fe(std::uint8_t announcement) {
    // The announcement is written raw, with no receiver handshake and no exchanging flag. A 10 ms
    // settle follows before returning.
    auto written = co_await write_cmd(bytes_of(kAnnounce, announcement), kNoCheckSum);
    if (!written) co_return written;
    co_await rt::sleep_for(10ms);
    co_return rt::Result<void>{};
}

asio::awaitable<rt::Result<std::optional<FbState>>> QVHidDevice::get_battery_state() {
    auto receiver = co_await is_24();
    if (!receiver) co_return receiver.error();
    // Plain keyboards have no feedback state, so they get an empty optional, not an error.
    if (!*receiver) co_return std::optional<FbState>{};
    // While a hold is active the keyboard is not queried. The last stored state is returned, which
    // is empty if none was ever read.
    if (!*state_hold_->lock()) {
        auto state = co_await get_fb_state();
        if (!state) co_return state.error();
        *battery_state_->lock() = *state;
    }
    co_return stored_battery_state();
}

// Both raw calls bypass the handshake and the exchange flag but still wait while paused.
asio::awaitable<rt::Result<void>> QVHidDevice::send_raw(Bytes frame, CheckSumKind kind) {
    return write_cmd(std::move(frame), kind);
}

asio::awaitable<rt::Result<Frame>> QVHidDevice::read_raw() { return read_answer(); }

}  // namespace qv
