/*
 * A fan-out channel: one shared State holds a bounded history indexed by absolute positions, and
 * each Subscriber keeps its own next position into it. A send appends, trims the history to
 * `capacity`, and wakes every parked subscriber to retry. A recv returns the value at its
 * position, a Lagged count when that position was trimmed away, or Closed once every sender is
 * gone and it has read the rest.
 */
#pragma once

#include "runtime/parking.hpp"
#include "runtime/result.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace rt {

// Every subscriber receives, in order, each value sent after it subscribed. The channel
// keeps the last `capacity` values; a subscriber that falls further behind loses the
// oldest and is told how many on its next receive. A send never waits.
template <class T>
class Broadcast {
    struct State {
        explicit State(std::size_t capacity) : capacity(capacity) {}
        std::mutex mutex;  // guards everything below
        std::deque<T> history;
        // Positions count every value ever sent; a value's index in history is its position minus
        // first_position.
        std::uint64_t first_position = 0;  // position of history.front()
        std::size_t capacity;
        // Starts at one for the Sender built in `make`; only copies add one.
        std::size_t senders = 1;
        // Live subscribers; while this is zero, send fails and the value is not kept.
        std::size_t subscribers = 0;
        detail::ParkingLot waiting;

        std::uint64_t end_position() const { return first_position + history.size(); }
    };

public:
    struct Lagged {
        std::uint64_t missed;
    };
    struct Closed {};
    using Received = std::variant<T, Lagged, Closed>;

    class Subscriber {
    public:
        Subscriber(Subscriber&& other) noexcept
            : state_(std::exchange(other.state_, nullptr)), position_(other.position_) {}
        Subscriber(const Subscriber&) = delete;
        Subscriber& operator=(const Subscriber&) = delete;
        ~Subscriber() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            --state_->subscribers;
        }

        asio::awaitable<Received> recv() {
            auto state = state_;
            std::optional<Received> result;
            co_await detail::park_until(state, state->mutex, state->waiting, [&] {
                // Behind the history: with capacity 3, a subscriber at 0 and five sends,
                // first_position is 2, so it gets Lagged{2} and then reads position 2.
                if (position_ < state->first_position) {
                    result.emplace(Lagged{state->first_position - position_});
                    position_ = state->first_position;
                } else if (position_ < state->end_position()) {
                    // Copied, not moved, because other subscribers may still read the same entry.
                    result.emplace(state->history[position_ - state->first_position]);
                    ++position_;
                } else if (state->senders == 0) {
                    result.emplace(Closed{});
                }
                return result.has_value();
            });
            co_return std::move(*result);
        }

    private:
        friend class Broadcast;
        Subscriber(std::shared_ptr<State> state, std::uint64_t position)
            : state_(std::move(state)), position_(position) {}
        std::shared_ptr<State> state_;
        std::uint64_t position_;
    };

    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        Sender& operator=(const Sender&) = delete;
        Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        ~Sender() {
            if (!state_) return;
            std::deque<std::shared_ptr<detail::Parked>> waiters;
            {
                std::lock_guard lock(state_->mutex);
                // Only the last sender wakes the subscribers, so each of them can see `senders ==
                // 0` and report Closed.
                if (--state_->senders == 0) waiters = state_->waiting.take_all();
            }
            detail::resume_all(std::move(waiters));
        }

        // Fails only when nobody is subscribed.
        Result<void> send(T value) {
            std::deque<std::shared_ptr<detail::Parked>> waiters;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->subscribers == 0) return Error{kChannelClosed};
                state_->history.push_back(std::move(value));
                // Dropping the front advances first_position, which is how a slow subscriber
                // learns how many it lost.
                if (state_->history.size() > state_->capacity) {
                    state_->history.pop_front();
                    ++state_->first_position;
                }
                // Every parked subscriber is woken and retries at its own position.
                waiters = state_->waiting.take_all();
            }
            detail::resume_all(std::move(waiters));
            return {};
        }

        Subscriber subscribe() const {
            std::lock_guard lock(state_->mutex);
            ++state_->subscribers;
            // Starting at the end position, a new subscriber sees only values sent after this
            // call.
            return Subscriber(state_, state_->end_position());
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // Like the channel it models, it starts with one subscriber the caller may drop.
    static std::pair<Sender, Subscriber> make(std::size_t capacity) {
        Sender sender(std::make_shared<State>(capacity));
        auto subscriber = sender.subscribe();
        return {std::move(sender), std::move(subscriber)};
    }
};

}  // namespace rt
