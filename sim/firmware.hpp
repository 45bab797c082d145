#pragma once

// The keyboards' side of the simulation: what each kind of interface answers, as its
// firmware would. Every interface records each transfer it received, in order, so that
// tests can assert exactly what went over the wire.

#include "hid/device_info.hpp"
#include "protocol/frame.hpp"
#include "runtime/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

using qv::Frame;

// One transfer as the device saw it: a frame written, or an answer fetched.
struct Transfer {
    enum class Kind { Write, Read } kind;
    Frame frame{};  // the 64 frame bytes (without the report id) written, or the answer read
    std::chrono::steady_clock::time_point at{};
};

// The keyboard itself: what it answers to a command.
struct KeyboardModel {
    std::uint32_t id = 0x12345678;
    std::uint8_t light_effect = 0x00;
    // The answer to a command, if it has one; light frames have none.
    std::optional<Frame> answer(const Frame& command) const;
};

// The reports an interface's report descriptor declares, none with a report id: a 64-byte
// feature report (command and boot interfaces), a 64-byte input report (the vendor
// interface), or a plain keyboard's 8-byte key report and its LED output report.
enum class Reports { Feature, Input, Keys };

// One HID interface of a simulated device, for one plug: once unplugged (detached) it
// fails every transfer, as the kernel does for a handle of a vanished node; plugging
// the device in again makes new interfaces. `description` holds what the kernel and
// hidapi report of it; its path and instance are given by the bus when it is plugged.
//
// Two sides call it. Linux's model behind the HID seam calls the blocking transfers
// below, which play the kernel's part too (its time-out, its error texts). A USB device
// exported to the real kernel never blocks: it asks `stall()`, completes the transfer
// with `take_feature`/`give_feature` once that time is up, and learns of changes through
// `watch`.
class SimInterface {
public:
    explicit SimInterface(qv::HidInterface description) : description_(std::move(description)) {}
    virtual ~SimInterface() = default;

    const qv::HidInterface& description() const { return description_; }
    virtual Reports reports() const { return Reports::Feature; }

    std::vector<Transfer> transfers() const;
    std::vector<Frame> written() const;  // the frames written, in order
    void clear_transfers();
    // Feature reports take this long (a stalled device) until told otherwise.
    void set_stall(std::chrono::milliseconds stall);
    // A feature report is under way: the device has it and has not answered yet.
    bool in_transfer() const;

    // What an open handle calls; the report includes the report id.
    rt::Result<std::size_t> set_feature(std::span<const std::uint8_t> report);
    rt::Result<std::size_t> get_feature(std::span<std::uint8_t> report);
    // Waits for an input report; ends once `interrupted` (a handle's flag, guarded by this
    // interface's lock) is set.
    virtual rt::Result<std::size_t> read(std::span<std::uint8_t> report, const bool& interrupted);
    // Sets a handle's flag and wakes its read.
    void interrupt(bool& interrupted);

    // The node is gone: every later transfer fails, a waiting read ends.
    void detach();
    bool detached() const;
    // Handles open on the node; input reports reach only an open node, as with hidraw.
    // For a USB device: the host polls its interrupt endpoint.
    void opened(int change);

    // The USB side: the firmware's part of a feature report, recorded as a transfer; how
    // long the device holds a feature report now; `changed` runs (on the thread that made
    // the change, without the lock) after the stall changed, a report came or the
    // interface was detached.
    void take_feature(const Frame& frame);
    Frame give_feature();
    std::chrono::milliseconds stall() const;
    void watch(std::function<void()> changed);
    // A feature report came and is not answered yet (+1), or ended (-1): `in_transfer`.
    void under_way(int change);

protected:
    // Tells the watcher; call without the lock.
    void changed();

    // Called under the lock.
    virtual void on_write(const Frame& frame) = 0;
    virtual Frame on_read() = 0;

    mutable std::mutex lock_;  // guards everything below and the subclasses' state
    std::condition_variable changed_;
    bool detached_ = false;
    int handles_ = 0;
    int in_transfer_ = 0;

private:
    bool hold(std::unique_lock<std::mutex>& guard);
    qv::HidInterface description_;
    std::function<void()> watcher_;
    std::vector<Transfer> transfers_;
    std::chrono::milliseconds stall_{0};
};

// A wired keyboard: answers every command synchronously.
class WiredKeyboard final : public SimInterface {
public:
    WiredKeyboard(qv::HidInterface description, KeyboardModel model)
        : SimInterface(std::move(description)), model_(model) {}

private:
    void on_write(const Frame& frame) override;
    Frame on_read() override { return answer_; }
    KeyboardModel model_;
    Frame answer_{};
};

// A 2.4 GHz receiver with its keyboard. The keyboard takes a command, and has its
// answer ready, `polls_until_ready` state queries (0xFB) after the command; a keyboard
// that is off (asleep, switched off, out of range) takes nothing.
class Receiver final : public SimInterface {
public:
    Receiver(qv::HidInterface description, KeyboardModel model, int polls_until_ready = 1)
        : SimInterface(std::move(description)), model_(model), polls_until_ready_(polls_until_ready) {}

    void set_keyboard_on(bool on);
    void set_battery(std::uint8_t level);
    void set_polls_until_ready(int polls);
    std::vector<std::uint8_t> announcements() const;  // the n of every 0xFE n, in order

private:
    void on_write(const Frame& frame) override;
    Frame on_read() override { return buffer_; }

    KeyboardModel model_;
    int polls_until_ready_;
    int polls_since_command_ = 0;
    bool keyboard_on_ = true;
    std::uint8_t battery_ = 100;
    std::optional<Frame> pending_answer_;
    std::vector<std::uint8_t> announcements_;
    Frame buffer_{};
};

// A keyboard in boot mode: takes frames, answers with whatever it holds.
class BootKeyboard final : public SimInterface {
public:
    using SimInterface::SimInterface;

private:
    void on_write(const Frame& frame) override { answer_ = frame; }
    Frame on_read() override { return answer_; }
    Frame answer_{};
};

// A keyboard's vendor interface: input reports that a test pushes. A report pushed while
// nobody has the node open is lost, as the kernel drops it.
class VendorInterface final : public SimInterface {
public:
    using SimInterface::SimInterface;
    Reports reports() const override { return Reports::Input; }
    void push_report(std::vector<std::uint8_t> report);
    rt::Result<std::size_t> read(std::span<std::uint8_t> report, const bool& interrupted) override;
    // The USB side: the next report, if one is waiting.
    std::optional<std::vector<std::uint8_t>> take_report();

private:
    void on_write(const Frame&) override {}
    Frame on_read() override { return {}; }
    std::deque<std::vector<std::uint8_t>> reports_;
};

// The plain keyboard interface of a keyboard whose command interface is another one:
// key reports, which the simulation never sends, and no feature report.
class KeysInterface final : public SimInterface {
public:
    using SimInterface::SimInterface;
    Reports reports() const override { return Reports::Keys; }

private:
    void on_write(const Frame&) override {}
    Frame on_read() override { return {}; }
};

}  // namespace sim
