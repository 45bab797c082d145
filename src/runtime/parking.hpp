#pragma once

// The one waiting mechanism behind the asynchronous mutex and the channels: a task
// that cannot go on parks its coroutine in a FIFO; whoever changes the state resumes
// it from any thread. A parked task that is aborted leaves the FIFO and unwinds.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace rt::detail {

class Parked {
public:
    virtual ~Parked() = default;
    // Called once, with no lock held.
    virtual void resume(std::error_code ec) = 0;
    bool queued = true;  // guarded by the lot's mutex
};

template <class Handler>
class ParkedHandler final : public Parked {
public:
    explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}

    void resume(std::error_code ec) override {
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
    }

private:
    Handler handler_;
};

// Waiters of one condition. Not locked itself: every call is made with the owner's
// mutex held, and the owner passes that mutex to `park` for the abort path.
class ParkingLot {
public:
    // Unlinks the oldest waiter; the caller resumes it after unlocking.
    std::shared_ptr<Parked> take_one() {
        if (waiters_.empty()) return nullptr;
        auto first = std::move(waiters_.front());
        waiters_.pop_front();
        first->queued = false;
        return first;
    }

    std::deque<std::shared_ptr<Parked>> take_all() {
        for (auto& waiter : waiters_) waiter->queued = false;
        return std::exchange(waiters_, {});
    }

    // `owner` keeps the lot and `mutex` alive for an abort that races with wake-up;
    // it is held weakly so that a parked task never keeps its own channel alive.
    template <class Handler>
    void park(Handler handler, std::weak_ptr<void> owner, std::mutex& mutex) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto node = std::make_shared<ParkedHandler<Handler>>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([owner = std::move(owner), &mutex, this,
                         weak_node = std::weak_ptr<Parked>(node)](asio::cancellation_type) {
                auto keep = owner.lock();
                auto parked = weak_node.lock();
                if (!keep || !parked) return;
                {
                    std::lock_guard lock(mutex);
                    if (!parked->queued) return;
                    parked->queued = false;
                    std::erase(waiters_, parked);
                }
                parked->resume(asio::error::operation_aborted);
            });
        }
        waiters_.push_back(std::move(node));
    }

private:
    std::deque<std::shared_ptr<Parked>> waiters_;
};

inline void resume_all(std::deque<std::shared_ptr<Parked>> waiters) {
    for (auto& waiter : waiters) waiter->resume({});
}

// Runs `try_now()` under `mutex`; when it returns false, parks the caller until a
// `resume`. Returns whether `try_now` succeeded (false: woken after parking).
template <class TryNow>
asio::awaitable<bool> park_unless(std::weak_ptr<void> owner, std::mutex& mutex, ParkingLot& lot, TryNow&& try_now) {
    bool done = false;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&](auto handler) {
            std::unique_lock lock(mutex);
            if (try_now()) {
                done = true;
                lock.unlock();
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
                return;
            }
            lot.park(std::move(handler), owner, mutex);
        },
        asio::use_awaitable);
    co_return done;
}

// Awaits until `try_now()` holds. `try_now` runs under `mutex` and, when it returns
// true, has already done whatever the caller waited for. Waiters are woken on any
// change and simply try again.
template <class TryNow>
asio::awaitable<void> park_until(std::weak_ptr<void> owner, std::mutex& mutex, ParkingLot& lot, TryNow try_now) {
    for (;;) {
        const bool done = co_await park_unless(owner, mutex, lot, try_now);
        if (done) break;
    }
}

}  // namespace rt::detail
