#pragma once

#include "runtime/parking.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace rt {

// A mutex for tasks: waiting does not block a thread, and waiters get the lock in the
// order in which they asked (unlock hands it straight to the oldest waiter).
class AsyncMutex {
    struct State {
        std::mutex mutex;  // guards the two fields below
        bool locked = false;
        detail::ParkingLot waiters;
    };

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::exchange(other.state_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }

        void release() {
            if (auto state = std::exchange(state_, nullptr)) unlock(*state);
        }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    asio::awaitable<Guard> lock() {
        auto state = state_;
        co_await detail::park_unless(state, state->mutex, state->waiters, [&] {
            // A newcomer queues behind earlier waiters even when the lock is momentarily free.
            if (state->locked) return false;
            state->locked = true;
            return true;
        });
        co_return Guard(std::move(state));
    }

private:
    static void unlock(State& state) {
        std::shared_ptr<detail::Parked> next;
        {
            std::lock_guard lock(state.mutex);
            next = state.waiters.take_one();
            if (!next) state.locked = false;  // otherwise ownership passes to `next`
        }
        if (next) next->resume({});
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace rt
