#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "runtime/thread_name.hpp"

namespace rt {

// A named thread of its own for a long-lived source: it carries out requests in the order
// they were posted, and between them runs `on_due` whenever the deadline its handlers last
// set has passed. With no request and no deadline it sleeps, so an idle source costs
// nothing. Posting never blocks on the work, so no caller waits for the source.
template <class Request>
class Worker {
public:
    using Clock = std::chrono::steady_clock;

    Worker(std::string name, std::function<void(Request&)> on_request, std::function<void()> on_due)
        : on_request_(std::move(on_request)), on_due_(std::move(on_due)) {
        thread_ = std::jthread([this, name = std::move(name)](std::stop_token stop) {
            name_this_thread(name);
            run(stop);
        });
    }
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(Request request) {
        {
            std::lock_guard lock(lock_);
            queue_.push_back(std::move(request));
            ++posted_;
        }
        wake_.notify_all();
    }

    // When `on_due` runs next; nothing: not until a handler sets a deadline again. For the
    // handlers, on the thread itself.
    void set_deadline(std::optional<Clock::time_point> at) {
        std::lock_guard lock(lock_);
        deadline_ = at;
    }

    // Blocks until every request posted before the call has been carried out.
    void settle() {
        std::unique_lock lock(lock_);
        const auto target = posted_;
        settled_.wait(lock, [&] { return done_ >= target || stopped_; });
    }

    // Ends the thread after the request in hand; later requests are dropped. The owner
    // calls it before the members the handlers use are destroyed.
    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
        std::lock_guard lock(lock_);
        stopped_ = true;
        settled_.notify_all();
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(lock_);
        while (!stop.stop_requested()) {
            if (!queue_.empty()) {
                auto request = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                on_request_(request);
                lock.lock();
                ++done_;
                settled_.notify_all();
                continue;
            }
            if (deadline_ && Clock::now() >= *deadline_) {
                deadline_.reset();  // the handler sets the next one
                lock.unlock();
                on_due_();
                lock.lock();
                continue;
            }
            const auto ready = [&] { return !queue_.empty() || (deadline_ && Clock::now() >= *deadline_); };
            if (deadline_)
                wake_.wait_until(lock, stop, *deadline_, ready);
            else
                wake_.wait(lock, stop, ready);
        }
    }

    std::function<void(Request&)> on_request_;
    std::function<void()> on_due_;
    std::mutex lock_;  // guards the queue, the deadline and the counters
    std::condition_variable_any wake_;
    std::condition_variable settled_;
    std::deque<Request> queue_;
    std::optional<Clock::time_point> deadline_;
    std::uint64_t posted_ = 0, done_ = 0;
    bool stopped_ = false;
    std::jthread thread_;
};

// Blocks the calling thread; false when `stop` was requested first.
inline bool sleep_or_stop(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

// The deadlines of a periodic job on a worker: one period from the start, then one
// period after the last; a late tick is not made up for.
class Ticks {
public:
    using Clock = std::chrono::steady_clock;
    explicit Ticks(Clock::duration period) : period_(period) {}

    Clock::time_point first() { return next_ = Clock::now() + period_; }
    Clock::time_point after_last() {
        next_ += period_;
        if (const auto now = Clock::now(); next_ < now) next_ = now;
        return next_;
    }

private:
    Clock::duration period_;
    Clock::time_point next_;
};

// Delays between attempts to get back what was lost: `first`, then doubling up to `longest`.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;
    using Delay = std::chrono::milliseconds;
    Backoff(Delay first, Delay longest) : first_(first), longest_(longest) {}

    // When to make the next attempt.
    Clock::time_point next_attempt() {
        current_ = retrying() ? std::min(current_ * 2, longest_) : first_;
        return Clock::now() + current_;
    }
    void reset() { current_ = Delay::zero(); }
    bool retrying() const { return current_ != Delay::zero(); }

private:
    Delay first_, longest_;
    Delay current_ = Delay::zero();
};

}  // namespace rt
