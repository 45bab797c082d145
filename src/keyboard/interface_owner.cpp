#include "keyboard/interface_owner.hpp"

#include "contract/texts.hpp"
#include "runtime/census.hpp"
#include "runtime/console.hpp"
#include "runtime/thread_name.hpp"

#include <thread>

using namespace std::chrono_literals;

namespace qv {
namespace {

// An interface that is listed but cannot be opened yet (its node not made, or the seat's
// access not granted yet) is tried again, for this long at most.
constexpr auto kOpenRetryFor = 10s;
constexpr auto kFirstRetryAfter = 100ms;
constexpr auto kLongestRetryGap = 2s;
constexpr auto kPollPeriod = 2s;

// "qv-hid hidraw3" for /dev/hidraw3; other paths without their first part.
std::string thread_name(const std::string& path) {
    constexpr std::string_view kDev = "/dev/";
    std::string_view name = path;
    if (name.starts_with(kDev))
        name.remove_prefix(kDev.size());
    else if (const auto slash = name.find('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    return "qv-hid " + std::string(name);
}

void report_open_failure(InterfaceKind kind, const std::string& why) {
    switch (kind) {
        case InterfaceKind::Keyboard: console::out(text::kOpenKeyboardFailed + why); break;
        case InterfaceKind::Vendor: console::out(text::kOpenVendorFailed + why); break;
        case InterfaceKind::Boot: console::err("open boot err : " + why); break;
    }
}

}  // namespace

InterfaceOwner::InterfaceOwner(DeviceInfo info, std::shared_ptr<HidAccess> hid, OwnerEvents events,
                               std::shared_ptr<const std::atomic<bool>> frames_held)
    : info_(std::move(info)), hid_(std::move(hid)), events_(std::move(events)), frames_held_(std::move(frames_held)) {}

std::shared_ptr<InterfaceOwner> InterfaceOwner::start(DeviceInfo info, std::shared_ptr<HidAccess> hid,
                                                      OwnerEvents events,
                                                      std::shared_ptr<const std::atomic<bool>> frames_held) {
    std::shared_ptr<InterfaceOwner> owner(
        new InterfaceOwner(std::move(info), std::move(hid), std::move(events), std::move(frames_held)));
    // Detached: nobody waits for a thread that may sit in a stalled transfer. It keeps the
    // owner alive until it ends.
    std::thread([owner] { owner->run(); }).detach();
    return owner;
}

InterfaceOwner::Posted InterfaceOwner::post(OwnerCall call) {
    {
        auto lock = gate_.lock();
        if (gate_.stopped(lock)) return Posted::Gone;
        if (calls_.size() >= kWaitingCalls) return Posted::Full;
        calls_.push_back(std::move(call));
    }
    gate_.notify();
    return Posted::Queued;
}

void InterfaceOwner::follow(LightStream stream, const LightValues& values) {
    std::weak_ptr<InterfaceOwner> weak = shared_from_this();
    auto watch = values.watch([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            auto lock = self->gate_.lock();
            self->light_pending_ = true;
        }
        self->gate_.notify();
    });
    {
        auto lock = gate_.lock();
        follow_.reset();
        follow_.emplace(Follow{stream, std::move(watch)});
        light_pending_ = true;  // a value sent before it followed is new to it
    }
    gate_.notify();
}

void InterfaceOwner::unfollow() {
    auto lock = gate_.lock();
    follow_.reset();
}

void InterfaceOwner::retire() {
    gate_.stop();
    auto lock = gate_.lock();
    if (handle_) handle_->interrupt();
    follow_.reset();
}

bool InterfaceOwner::wait_finished(std::chrono::milliseconds limit) {
    auto lock = gate_.lock();
    return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

void InterfaceOwner::keep_handle(HidHandle* handle) {
    auto lock = gate_.lock();
    handle_ = handle;
    if (handle && gate_.stopped(lock)) handle->interrupt();
}

void InterfaceOwner::run() {
    rt::Counted counted(rt::census().owners);
    rt::name_this_thread(thread_name(info_.path));
    if (auto handle = open()) {
        keep_handle(handle.get());
        switch (info_.dev_type) {
            case InterfaceKind::Keyboard: {
                Keyboard keyboard(std::move(handle), info_, gate_);
                Opened opened;
                auto id = keyboard.get_id();
                auto receiver = keyboard.is_24();
                opened.is24 = receiver && *receiver;  // a failed probe counts as wired
                if (id) {
                    opened.id = *id;
                    console::out(text::kKeyboardId + std::to_string(*id));
                } else {
                    console::out(text::kKeyboardIdFailed + id.error().text);
                }
                opened.light_effect = keyboard.get_led_param();
                if (opened.is24) next_poll_ = Clock::now() + kPollPeriod;
                events_.opened(std::move(opened));
                Session session{&keyboard, nullptr};
                serve(session);
                keep_handle(nullptr);
                break;
            }
            case InterfaceKind::Boot: {
                BootKeyboard boot(std::move(handle), info_, gate_);
                events_.opened({});
                Session session{nullptr, &boot};
                serve(session);
                keep_handle(nullptr);
                break;
            }
            case InterfaceKind::Vendor: {
                VendorDevice device(std::move(handle), info_);
                events_.opened({});
                read_reports(device);
                keep_handle(nullptr);
                break;
            }
        }
    }
    // Calls that never got their turn learn that the interface is gone.
    std::deque<OwnerCall> left;
    {
        auto lock = gate_.lock();
        left.swap(calls_);
        follow_.reset();
    }
    for (auto& call : left) call(nullptr);
    {
        auto lock = gate_.lock();
        finished_ = true;
    }
    finished_cv_.notify_all();
}

// Gives up after kOpenRetryFor with one line, silently when the owner was retired
// meanwhile (the interface vanished) or the node turned out to be a later plug's.
std::unique_ptr<HidHandle> InterfaceOwner::open() {
    const auto give_up_at = Clock::now() + kOpenRetryFor;
    auto gap = std::chrono::milliseconds(kFirstRetryAfter);
    for (;;) {
        if (gate_.stopped()) break;
        auto opened = hid_->open(info_);
        if (opened) {
            const auto instance = (*opened)->instance();
            if (!info_.instance.empty() && !instance.empty() && instance != info_.instance) break;
            return std::move(*opened);
        }
        if (Clock::now() + gap > give_up_at) {
            if (!gate_.stopped()) {
                report_open_failure(info_.dev_type, opened.error().text);
                events_.failed(opened.error().text);
                return nullptr;
            }
            break;
        }
        if (!gate_.sleep_for(gap)) break;
        gap = std::min(gap * 2, std::chrono::milliseconds(kLongestRetryGap));
    }
    events_.failed({});
    return nullptr;
}

void InterfaceOwner::serve(Session& session) {
    for (;;) {
        OwnerCall call;
        bool poll = false;
        {
            auto lock = gate_.lock();
            const auto due = [&] { return next_poll_ && Clock::now() >= *next_poll_; };
            if (!gate_.wait(lock, next_poll_, [&] { return !calls_.empty() || light_pending_ || due(); })) return;
            if (!calls_.empty()) {
                call = std::move(calls_.front());
                calls_.pop_front();
            } else if (due()) {
                poll = true;
            } else {
                light_pending_ = false;
            }
        }
        if (call)
            call(&session);
        else if (poll)
            poll_status(*session.keyboard);
        else if (session.keyboard)
            send_light(*session.keyboard);
    }
}

// The newest value of the followed stream, unless a vendor activity holds frames back
// (then it is dropped, not kept). A failed frame is reported once per run of failures
// and the next value is sent anyway, so that a passing failure does not leave the
// keyboard dark.
void InterfaceOwner::send_light(Keyboard& keyboard) {
    std::optional<Bytes> value;
    LightStream stream{};
    {
        auto lock = gate_.lock();
        if (!follow_) return;
        stream = follow_->stream;
        value = follow_->watch.take();
    }
    if (!value || frames_held_->load()) return;
    const bool music = stream == LightStream::Music;
    auto sent = music ? keyboard.send_music(*value) : keyboard.send_screen(*value);
    if (!sent && !light_failing_)
        console::out((music ? text::kMusicSendFailed : text::kScreenSendFailed) + sent.error().text);
    light_failing_ = !sent;
}

// Reports a change of the battery level or link state; the first state that is not
// (0, offline) about 2 s after the keyboard was opened. Polls no more after a failing query.
void InterfaceOwner::poll_status(Keyboard& keyboard) {
    next_poll_.reset();
    auto state = keyboard.get_battery_state();
    if (!state) return;
    next_poll_ = Clock::now() + kPollPeriod;
    if (!*state) return;
    if ((*state)->battery == last_state_.battery && (*state)->is_online == last_state_.is_online) return;
    const bool came_online = (*state)->is_online && !last_state_.is_online;
    last_state_ = **state;
    StatusChange change{**state, std::nullopt, std::nullopt};
    if (came_online && !keyboard.cached_id()) {
        if (auto id = keyboard.get_id()) {
            console::out(text::kKeyboardId + std::to_string(*id));
            change.id = *id;
            change.light_effect = keyboard.get_led_param();
        }
    }
    events_.status(std::move(change));
}

// Each report is printed and handed on before the next read; a failed read (the
// interface went away, or the owner was retired) ends it without a word.
void InterfaceOwner::read_reports(VendorDevice& device) {
    for (;;) {
        auto report = device.read();
        if (!report) return;
        console::out(text::kVendorReport + render_byte_string(*report));
        events_.vendor(make_vendor_message(device.info(), *report));
    }
}

}  // namespace qv
