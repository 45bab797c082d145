#pragma once

#include "hid/hid_access.hpp"
#include "keyboard/boot_keyboard.hpp"
#include "keyboard/gate.hpp"
#include "keyboard/keyboard.hpp"
#include "keyboard/vendor_device.hpp"
#include "runtime/latest.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

// Music levels or a screen colour: only the newest counts.
using LightValues = rt::Latest<Bytes>;
enum class LightStream { Music, Screen };

// What an owner found when it opened its interface and, for a keyboard, asked it.
struct Opened {
    std::optional<std::uint32_t> id;
    bool is24 = false;
    std::optional<rt::Result<Frame>> light_effect;  // the answer to the light-effect query
};

// A receiver's keyboard changed its battery level or link state. A keyboard that was
// asleep at plug-in is asked for its id and light effect when it first comes online.
struct StatusChange {
    FbState state;
    std::optional<std::uint32_t> id;
    std::optional<rt::Result<Frame>> light_effect;
};

// What an owner tells whoever started it; called on the owner's thread, so none may wait.
struct OwnerEvents {
    std::function<void(Opened)> opened;           // once, when the interface was opened
    std::function<void(std::string why)> failed;  // once, when it was not; `why` empty: it went away
    std::function<void(StatusChange)> status;     // receivers
    std::function<void(VendorMessage)> vendor;    // each report of a vendor interface, in order
};

// The opened interface as a call sees it on the owner's thread: the member of its kind.
struct Session {
    Keyboard* keyboard = nullptr;
    BootKeyboard* boot = nullptr;
};
// A call runs on the owner's thread; it gets nothing (null) when the interface went
// away before its turn.
using OwnerCall = std::function<void(Session*)>;

// The one owner of one plug of one HID interface: a thread of its own that opens the
// interface (retrying while it is listed but not openable yet), then carries out every
// transfer to it in arrival order: client calls, at most kWaitingCalls of them waiting;
// the newest light value of the stream it follows, when no call waits; a receiver's state
// poll every 2 s. A vendor interface's owner reads its reports instead. A stalled
// interface holds up its own owner only; retiring the owner ends it, with its reads and
// its handshake sleeps, and fails the calls still waiting.
class InterfaceOwner : public std::enable_shared_from_this<InterfaceOwner> {
public:
    static constexpr std::size_t kWaitingCalls = 64;
    enum class Posted { Queued, Full, Gone };

    // `frames_held`: while set, light values are dropped (a vendor activity is open).
    static std::shared_ptr<InterfaceOwner> start(DeviceInfo info, std::shared_ptr<HidAccess> hid, OwnerEvents events,
                                                 std::shared_ptr<const std::atomic<bool>> frames_held);
    InterfaceOwner(const InterfaceOwner&) = delete;
    InterfaceOwner& operator=(const InterfaceOwner&) = delete;

    const DeviceInfo& info() const { return info_; }

    // From any thread; never waits.
    Posted post(OwnerCall call);
    void set_pause(bool pause) { gate_.set_pause(pause); }
    void follow(LightStream stream, const LightValues& values);
    void unfollow();
    void retire();

    // The thread has ended (its handle is closed).
    bool wait_finished(std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;
    struct Follow {
        LightStream stream;
        LightValues::Watch watch;
    };

    InterfaceOwner(DeviceInfo info, std::shared_ptr<HidAccess> hid, OwnerEvents events,
                   std::shared_ptr<const std::atomic<bool>> frames_held);
    void run();
    std::unique_ptr<HidHandle> open();
    void keep_handle(HidHandle* handle);
    void serve(Session& session);
    void read_reports(VendorDevice& device);
    void send_light(Keyboard& keyboard);
    void poll_status(Keyboard& keyboard);

    DeviceInfo info_;
    std::shared_ptr<HidAccess> hid_;
    OwnerEvents events_;
    std::shared_ptr<const std::atomic<bool>> frames_held_;
    Gate gate_;

    // Under the gate's lock:
    std::deque<OwnerCall> calls_;
    std::optional<Follow> follow_;
    bool light_pending_ = false;
    HidHandle* handle_ = nullptr;  // while open, for `retire` to end a read
    bool finished_ = false;
    std::condition_variable finished_cv_;

    // The owner's thread only:
    bool light_failing_ = false;
    std::optional<Clock::time_point> next_poll_;
    FbState last_state_{};
};

}  // namespace qv
