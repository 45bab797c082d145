/*
 * Simulates a keyboard's HID interfaces for tests. KeyboardModel answers command frames.
 * SimInterface records each feature transfer under one mutex, lock_, and can stall or vanish on
 * demand. WiredKeyboard, Receiver and VendorInterface decide what a write stores and what a read
 * returns. set_feature and get_feature first wait in hold on the condition variable changed_, and
 * set_stall, detach and push_report wake those waiters through changed(). on_write and on_read are
 * called with lock_ held.
 */
#include "firmware.hpp"

#include "hid/hid_backend.hpp"
#include "protocol/command_table.hpp"

#include <algorithm>

namespace sim {
namespace {

// What the kernel says of a transfer to a node that vanished (ENODEV), and of a control
// transfer the device never answered (ETIMEDOUT).
const std::string kGone = "No such device";
const std::string kTimedOut = "Connection timed out";

// The frame starts after the report id, so a report with only its id gives an all-zero frame, and
// a longer report is cut to the frame.
Frame frame_of(std::span<const std::uint8_t> report) {
    Frame frame{};  // the report id comes first
    std::copy_n(report.begin() + 1, std::min(report.size() - 1, frame.size()), frame.begin());
    return frame;
}

}  // namespace

// Byte 0 echoes the command code. Get-info puts id in bytes 1..4, least significant first, so
// 0x12345678 gives 78 56 34 12. Get-LED-param puts light_effect in byte 1. Set-audio and
// set-windows get no reply.
std::optional<Frame> KeyboardModel::answer(const Frame& command) const {
    const auto& codes = qv::command_table();
    Frame reply{};
    reply[0] = command[0];
    if (command[0] == qv::kGetInfo) {
        for (int i = 0; i < 4; ++i) reply[1 + i] = static_cast<std::uint8_t>(id >> (8 * i));
        return reply;
    }
    if (command[0] == codes.FEA_CMD_GET_LEDPARAM) {
        reply[1] = light_effect;
        return reply;
    }
    if (command[0] == codes.FEA_CMD_SET_AUDIO || command[0] == codes.FEA_CMD_SET_WINDOWS) return std::nullopt;
    return command;  // other commands are acknowledged with their own frame
}

std::vector<Transfer> SimInterface::transfers() const {
    std::lock_guard guard(lock_);
    return transfers_;
}

std::vector<Frame> SimInterface::written() const {
    std::lock_guard guard(lock_);
    std::vector<Frame> frames;
    for (const auto& t : transfers_)
        if (t.kind == Transfer::Kind::Write) frames.push_back(t.frame);
    return frames;
}

void SimInterface::clear_transfers() {
    std::lock_guard guard(lock_);
    transfers_.clear();
}

void SimInterface::set_stall(std::chrono::milliseconds stall) {
    {
        std::lock_guard guard(lock_);
        stall_ = stall;
    }
    // The lock is released first because changed() takes lock_ itself, and woken waiters in hold
    // need it.
    changed();
}

void SimInterface::detach() {
    {
        std::lock_guard guard(lock_);
        detached_ = true;
    }
    changed();
}

void SimInterface::watch(std::function<void()> changed) {
    std::lock_guard guard(lock_);
    watcher_ = std::move(changed);
}

// The watcher is copied under the lock and then called unlocked, so it can call back into this
// interface without blocking on lock_.
void SimInterface::changed() {
    changed_.notify_all();
    std::function<void()> watcher;
    {
        std::lock_guard guard(lock_);
        watcher = watcher_;
    }
    if (watcher) watcher();
}

void SimInterface::under_way(int change) {
    std::lock_guard guard(lock_);
    in_transfer_ += change;
}

std::chrono::milliseconds SimInterface::stall() const {
    std::lock_guard guard(lock_);
    return stall_;
}

void SimInterface::take_feature(const Frame& frame) {
    std::lock_guard guard(lock_);
    transfers_.push_back({Transfer::Kind::Write, frame, std::chrono::steady_clock::now()});
    on_write(frame);
}

Frame SimInterface::give_feature() {
    std::lock_guard guard(lock_);
    auto answer = on_read();
    transfers_.push_back({Transfer::Kind::Read, answer, std::chrono::steady_clock::now()});
    return answer;
}

void SimInterface::opened(int change) {
    std::lock_guard guard(lock_);
    handles_ += change;
}

bool SimInterface::detached() const {
    std::lock_guard guard(lock_);
    return detached_;
}

bool SimInterface::in_transfer() const {
    std::lock_guard guard(lock_);
    return in_transfer_ > 0;
}

// A stalled device holds the caller in the transfer, as a device that does not answer
// its control transfer does, until it answers (its stall is over, also when it is told
// to answer at once meanwhile), the device goes (the kernel fails the transfer at once),
// or the kernel gives up on it after 5 s. Its lock is free meanwhile, so that tests can
// look. False: the kernel gave up.
bool SimInterface::hold(std::unique_lock<std::mutex>& guard) {
    constexpr std::chrono::milliseconds kKernelGivesUp{5000};
    const auto began = std::chrono::steady_clock::now();
    ++in_transfer_;
    // The guard lowers the count on every return path, including the timeout.
    struct Done {
        int& count;
        ~Done() { --count; }
    } done{in_transfer_};
    // stall_ is reread on each check, so set_stall(0) ends a wait that is under way.
    const auto answered = [&] { return detached_ || std::chrono::steady_clock::now() - began >= stall_; };
    while (!answered()) {
        const auto elapsed = std::chrono::steady_clock::now() - began;
        if (elapsed >= kKernelGivesUp) return false;
        // Waits until the stall ends or 5 s pass, whichever comes first. For example, 500 ms into
        // a 2000 ms stall it waits 1500 ms, and at the start of a 9000 ms stall it waits 5000 ms.
        changed_.wait_for(guard, std::min<std::chrono::steady_clock::duration>(stall_, kKernelGivesUp) - elapsed);
    }
    return true;
}

rt::Result<std::size_t> SimInterface::set_feature(std::span<const std::uint8_t> report) {
    std::unique_lock guard(lock_);
    // Detachment makes hold return true, so a vanished node is reported as kGone on the next line,
    // not as a timeout.
    if (!hold(guard)) return rt::Error{qv::hidapi_error_text("ioctl (SFEATURE): " + kTimedOut)};
    if (detached_) return rt::Error{qv::hidapi_error_text("ioctl (SFEATURE): " + kGone)};
    auto frame = frame_of(report);
    transfers_.push_back({Transfer::Kind::Write, frame, std::chrono::steady_clock::now()});
    on_write(frame);
    return report.size();
}

rt::Result<std::size_t> SimInterface::get_feature(std::span<std::uint8_t> report) {
    std::unique_lock guard(lock_);
    if (!hold(guard)) return rt::Error{qv::hidapi_error_text("ioctl (GFEATURE): " + kTimedOut)};
    if (detached_) return rt::Error{qv::hidapi_error_text("ioctl (GFEATURE): " + kGone)};
    auto answer = on_read();
    transfers_.push_back({Transfer::Kind::Read, answer, std::chrono::steady_clock::now()});
    std::copy_n(answer.begin(), std::min(answer.size(), report.size() - 1), report.begin() + 1);
    return report.size();
}

rt::Result<std::size_t> SimInterface::read(std::span<std::uint8_t>, const bool& interrupted) {
    // A command interface sends no input reports: the read waits until the node goes.
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return detached_ || interrupted; });
    return rt::Error{detached_ ? qv::hidapi_error_text(kGone) : "interrupted"};
}

void SimInterface::interrupt(bool& interrupted) {
    {
        std::lock_guard guard(lock_);
        // The flag is set under lock_, so a reader can't test it and then start waiting after the
        // notify, which would miss the wakeup.
        interrupted = true;
    }
    changed_.notify_all();
}

// A command without a reply keeps the previous answer_.
void WiredKeyboard::on_write(const Frame& frame) {
    if (auto reply = model_.answer(frame)) answer_ = *reply;
}

void Receiver::set_keyboard_on(bool on) {
    std::lock_guard guard(lock_);
    keyboard_on_ = on;
}

void Receiver::set_battery(std::uint8_t level) {
    std::lock_guard guard(lock_);
    battery_ = level;
}

void Receiver::set_polls_until_ready(int polls) {
    std::lock_guard guard(lock_);
    polls_until_ready_ = polls;
}

std::vector<std::uint8_t> Receiver::announcements() const {
    std::lock_guard guard(lock_);
    return announcements_;
}

// A normal command becomes pending_answer_ and resets the poll count. A state query counts a poll
// and is ready once the keyboard is on and polls_until_ready_ polls have passed. With 2, the first
// query after a command shows byte 3 as 0 and the second as 1.
void Receiver::on_write(const Frame& frame) {
    switch (frame[0]) {
        case qv::kReceiverProbe:
            buffer_ = {};
            buffer_[0] = 0xAA;
            buffer_[1] = 0x55;
            return;
        case qv::kStateQuery: {
            ++polls_since_command_;
            const bool ready = keyboard_on_ && polls_since_command_ >= polls_until_ready_;
            buffer_ = {};
            buffer_[0] = ready && pending_answer_ ? 1 : 0;
            buffer_[1] = battery_;
            buffer_[2] = keyboard_on_ ? 0 : 1;
            buffer_[3] = ready ? 1 : 0;
            return;
        }
        case qv::kAnnounce: announcements_.push_back(frame[1]); return;
        case qv::kFetchAnswer:
            // Fetching with nothing pending gives an all-zero frame, and the answer can be fetched
            // only once.
            buffer_ = pending_answer_.value_or(Frame{});
            pending_answer_.reset();
            return;
        default:
            if (!keyboard_on_) return;  // nothing reaches a keyboard that is off
            pending_answer_ = model_.answer(frame);
            polls_since_command_ = 0;
    }
}

// Reports are queued only while a handle is open and the node is present.
void VendorInterface::push_report(std::vector<std::uint8_t> report) {
    {
        std::lock_guard guard(lock_);
        if (handles_ == 0 || detached_) return;
        reports_.push_back(std::move(report));
    }
    changed();
}

std::optional<std::vector<std::uint8_t>> VendorInterface::take_report() {
    std::lock_guard guard(lock_);
    if (reports_.empty()) return std::nullopt;
    auto next = std::move(reports_.front());
    reports_.pop_front();
    return next;
}

rt::Result<std::size_t> VendorInterface::read(std::span<std::uint8_t> report, const bool& interrupted) {
    std::unique_lock guard(lock_);
    // Detachment is checked first, so a gone node fails the read even with reports still queued.
    changed_.wait(guard, [&] { return !reports_.empty() || detached_ || interrupted; });
    if (detached_) return rt::Error{qv::hidapi_error_text(kGone)};
    if (interrupted) return rt::Error{"interrupted"};
    auto next = std::move(reports_.front());
    reports_.pop_front();
    // A report longer than the buffer is cut, and its remaining bytes are dropped.
    const auto length = std::min(next.size(), report.size());
    std::copy_n(next.begin(), length, report.begin());
    return length;
}

}  // namespace sim
