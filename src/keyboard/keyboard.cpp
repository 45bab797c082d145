/*
 * Drives a keyboard's command interface through its FeatureChannel, and adds the receiver
 * handshake when is_24 finds a 2.4 GHz receiver. A client exchange is send_msg followed by
 * read_msg, and send_and_read joins the two with 10 ms between them. For a receiver, each of these
 * polls the 0xFB state before it writes, and read_msg fetches the answer with 0xFC. Both hold an
 * Exchange, and its end opens a 1 s window in which send_screen and send_music skip their frames.
 * Both also set hold_until_, and until then get_battery_state returns the stored state instead of
 * querying.
 */
#include "keyboard/keyboard.hpp"

#include "contract/texts.hpp"
#include "protocol/command_table.hpp"

using namespace std::chrono_literals;

namespace qv {
namespace {

// A poll that finds the keyboard not ready sleeps 200 ms in all, so a wait gives up after about 3
// s of sleeping.
constexpr int kHandshakeAttempts = 15;

}  // namespace

// Marks an exchange, however it ends: light frames keep out of the second after it.
class Keyboard::Exchange {
public:
    explicit Exchange(Keyboard& keyboard) : keyboard_(keyboard) {}
    // Runs on every return path, errors included, so the quiet window is counted from the end of
    // the exchange, not its start.
    ~Exchange() { keyboard_.quiet_until_ = Clock::now() + 1s; }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

private:
    Keyboard& keyboard_;
};

rt::Result<FbState> Keyboard::get_fb_state() {
    // The state query goes without a check sum, and a failed transfer passes its error on
    // unchanged.
    auto answer = channel_.write_read(Bytes{kStateQuery}, kNoCheckSum);
    if (!answer) return answer.error();
    return parse_fb_state(*answer);
}

rt::Result<bool> Keyboard::is_24() {
    if (is24_) return *is24_;
    auto answer = channel_.write_read(Bytes{kReceiverProbe}, kNoCheckSum);
    if (!answer) return answer.error();
    // Stored only after the transfer succeeded, so an error leaves is24_ empty.
    is24_ = is_receiver_answer(*answer);
    return *is24_;
}

// Returns true as soon as a poll sees write_ready and false once all attempts are used. It returns
// an error when a sleep or query fails or the keyboard reports itself offline. Each attempt sleeps
// 100 ms before the query and, if not ready, another 100 ms after it.
rt::Result<bool> Keyboard::wait_write_ready() {
    for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
        if (auto slept = channel_.sleep_for(100ms); !slept) return slept.error();
        auto state = get_fb_state();
        if (!state) return state.error();
        if (!state->is_online) return rt::Error{text::kNotOnline};
        if (state->write_ready) return true;
        if (auto slept = channel_.sleep_for(100ms); !slept) return slept.error();
    }
    return false;
}

rt::Result<void> Keyboard::send_msg(const Bytes& frame, CheckSumKind kind) {
    Exchange exchange(*this);
    auto receiver = is_24();
    if (!receiver) return receiver.error();
    if (*receiver) {
        // Set before the polling, so battery polls during the handshake return the stored state
        // instead of sending their own 0xFB.
        hold_until_ = Clock::now() + 5s;
        auto ready = wait_write_ready();
        if (!ready) return ready.error();
        if (!*ready) return rt::Error{text::kWaitWriteTimeout};
    }
    // For a wired keyboard this write is the whole operation.
    auto written = channel_.write(frame, kind);
    if (!written) return written;
    if (*receiver) {
        // The keyboard takes the command; a result of "not ready yet" is fine here.
        auto settled = wait_write_ready();
        if (!settled) return settled.error();
    }
    return {};
}

rt::Result<Frame> Keyboard::read_msg() {
    Exchange exchange(*this);
    auto receiver = is_24();
    if (!receiver) return receiver.error();
    if (*receiver) {
        hold_until_ = Clock::now() + 5s;
        bool reply_ready = false;
        // The same poll as wait_write_ready, but it watches reply_ready and ends in a timeout
        // error instead of false.
        for (int attempt = 0; attempt < kHandshakeAttempts && !reply_ready; ++attempt) {
            if (auto slept = channel_.sleep_for(100ms); !slept) return slept.error();
            auto state = get_fb_state();
            if (!state) return state.error();
            if (!state->is_online) return rt::Error{text::kNotOnline};
            reply_ready = state->reply_ready;
            if (!reply_ready)
                if (auto slept = channel_.sleep_for(100ms); !slept) return slept.error();
        }
        if (!reply_ready) return rt::Error{text::kWaitReadTimeout};
        // Once a reply is reported, 0xFC asks the receiver to hand it over; the short sleeps on
        // either side give it time before the read.
        if (auto slept = channel_.sleep_for(10ms); !slept) return slept.error();
        auto fetched = channel_.write(Bytes{kFetchAnswer}, kNoCheckSum);
        if (!fetched) return fetched.error();
        if (auto slept = channel_.sleep_for(20ms); !slept) return slept.error();
    }
    // A wired keyboard's answer is read straight away, with no polling.
    return channel_.read();
}

rt::Result<Frame> Keyboard::send_and_read(const Bytes& frame, CheckSumKind kind) {
    auto sent = send_msg(frame, kind);
    if (!sent) return sent.error();
    if (auto slept = channel_.sleep_for(10ms); !slept) return slept.error();
    return read_msg();
}

// Sends 0xFE with the announcement code, then waits 10 ms before the transfer it announces.
rt::Result<void> Keyboard::send_fe(std::uint8_t announcement) {
    auto written = channel_.write(Bytes{kAnnounce, announcement}, kNoCheckSum);
    if (!written) return written;
    return channel_.sleep_for(10ms);
}

rt::Result<std::optional<FbState>> Keyboard::get_battery_state() {
    auto receiver = is_24();
    if (!receiver) return receiver.error();
    // A wired keyboard has no battery state, which gives an empty optional, not an error.
    if (!*receiver) return std::optional<FbState>{};
    // Inside the hold window the stored state is returned, and it is empty if no query here has
    // succeeded yet.
    if (Clock::now() >= hold_until_) {
        auto state = get_fb_state();
        if (!state) return state.error();
        battery_state_ = *state;
    }
    return battery_state_;
}

rt::Result<std::uint32_t> Keyboard::get_id() {
    auto receiver = is_24();
    if (!receiver) return receiver.error();
    if (*receiver) {
        // Announced on every call, also when the id is known.
        auto announced = send_fe(kAnnounceInfo);
        if (!announced) return announced.error();
    }
    if (id_) return *id_;
    // Check-sum kind 0: byte 7 carries NOT of the sum of bytes 0..6.
    auto answer = send_and_read(Bytes{kGetInfo}, 0);
    if (!answer) return answer.error();
    // The receiver flag sets bit 31. For example, answer bytes 1..4 of 01 02 03 04 give 0x04030201
    // wired and 0x84030201 behind a receiver.
    id_ = device_id_of(*answer, *receiver);
    return *id_;
}

rt::Result<Frame> Keyboard::get_led_param() { return send_and_read(Bytes{command_table().FEA_CMD_GET_LEDPARAM}, 0); }

rt::Result<void> Keyboard::send_screen(const Bytes& colour) {
    // Returns success without writing; light frames hold no Exchange, so they never extend the
    // window themselves.
    if (exchanging()) return {};  // never right after an exchange
    auto receiver = is_24();
    if (!receiver) return receiver.error();
    if (*receiver) {
        auto announced = send_fe(kAnnounceScreen);
        if (!announced) return announced;
    }
    Bytes frame{command_table().FEA_CMD_SET_WINDOWS};
    frame.insert(frame.end(), colour.begin(), colour.end());
    // Written as a single transfer with check-sum kind 0; no answer is read.
    return channel_.write(frame, 0);
}

rt::Result<void> Keyboard::send_music(const Bytes& levels) {
    if (exchanging()) return {};
    auto receiver = is_24();
    if (!receiver) return receiver.error();
    if (*receiver) {
        auto announced = send_fe(kAnnounceMusic);
        if (!announced) return announced;
    }
    const auto code = command_table().FEA_CMD_SET_AUDIO;
    // A receiver gets the packed form with two levels a byte, and a wired keyboard gets the levels
    // from byte 8 on.
    auto frame = *receiver ? packed_music_frame(code, levels) : wired_music_frame(code, levels);
    if (!frame) return frame.error();
    return channel_.write(Bytes(frame->begin(), frame->end()), 0);
}

}  // namespace qv
