#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qv {

// How an interface's owner waits: while the interface is paused (its transfers wait), in
// the sleeps of a handshake, and for its next piece of work. Every wait ends at once when
// the owner is stopped, so that a retired interface holds nothing up.
class Gate {
public:
    using Clock = std::chrono::steady_clock;

    void set_pause(bool pause) {
        {
            std::lock_guard lock(mutex_);
            paused_ = pause;
        }
        changed_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Waits while paused; false once stopped.
    bool wait_unpaused() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !paused_; });
        return !stopped_;
    }
    // Sleeps; false once stopped.
    bool sleep_for(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, duration, [&] { return stopped_; });
    }

    // For the owner's loop and whoever feeds it: one lock for the gate and the owner's
    // mailbox, so that a single wait sees both.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    void notify() { changed_.notify_all(); }
    bool stopped(const std::unique_lock<std::mutex>&) const { return stopped_; }
    // Under `lock`: waits until `ready()`, the deadline, or the stop; false once stopped.
    template <class Ready>
    bool wait(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline, Ready ready) {
        const auto go_on = [&] { return stopped_ || ready(); };
        if (deadline)
            changed_.wait_until(lock, *deadline, go_on);
        else
            changed_.wait(lock, go_on);
        return !stopped_;
    }

private:
    mutable std::mutex mutex_;  // guards the flags below and, through lock(), the owner's mailbox
    std::condition_variable changed_;
    bool paused_ = false;
    bool stopped_ = false;
};

}  // namespace qv
