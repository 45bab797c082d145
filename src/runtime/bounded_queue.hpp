/*
 * A many-to-one queue whose sender and receiver handles share one reference-counted State guarded
 * by its mutex. A send or recv that cannot go on parks in one of two FIFOs and is woken by whoever
 * changes the state: a push wakes the receiver, a pop wakes one sender, and the last sender
 * leaving wakes the receiver. Closing the receiver clears the items and wakes everyone, so every
 * pending call re-checks and ends. Each handle can be moved; only Sender can be copied, and each
 * copy counts toward `senders`.
 */
#pragma once

#include "runtime/parking.hpp"
#include "runtime/result.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

// Many senders, one receiver, at most `capacity` items in between. A send waits while
// the queue is full and fails once the receiver is gone; the receiver sees the end
// once every sender is gone.
template <class T>
class BoundedQueue {
    struct State {
        explicit State(std::size_t capacity) : capacity(capacity) {}
        std::mutex mutex;  // guards everything below
        std::deque<T> items;
        std::size_t capacity;
        // Starts at one for the Sender that `make` creates; copies add one, moves do not.
        std::size_t senders = 1;
        bool receiver_open = true;
        detail::ParkingLot waiting_senders;
        detail::ParkingLot waiting_receiver;
    };

public:
    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) { retain(); }
        Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        // Takes its argument by value: after the swap, `other` holds the old state and releases it
        // when it is destroyed.
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { release(); }

        // Fails with "channel closed" when the receiver is gone, also while waiting.
        asio::awaitable<Result<void>> send(T item) {
            auto state = state_;
            bool delivered = false;
            co_await detail::park_until(state, state->mutex, state->waiting_senders, [&] {
                // A closed receiver ends the wait without delivering, which becomes the "channel
                // closed" error below.
                if (!state->receiver_open) return true;
                // Full: park until a recv frees a slot or close wakes every sender; with capacity
                // 2 and two items queued, the send waits until one is taken.
                if (state->items.size() >= state->capacity) return false;
                state->items.push_back(std::move(item));
                delivered = true;
                return true;
            });
            if (!delivered) co_return Error{kChannelClosed};
            // Woken outside the mutex, which park_until has already released.
            wake(state->waiting_receiver.take_one());
            co_return Result<void>{};
        }

        // Never waits: fails with "channel full" or "channel closed".
        Result<void> try_send(T item) {
            std::shared_ptr<detail::Parked> receiver;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_open) return Error{kChannelClosed};
                // With a capacity of 0 every try_send fails here and every send parks until the
                // receiver closes.
                if (state_->items.size() >= state_->capacity) return Error{"channel full"};
                state_->items.push_back(std::move(item));
                receiver = state_->waiting_receiver.take_one();
            }
            wake(std::move(receiver));
            return {};
        }

    private:
        friend class BoundedQueue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

        void retain() {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        void release() {
            if (!state_) return;
            std::shared_ptr<detail::Parked> receiver;
            {
                std::lock_guard lock(state_->mutex);
                // Only the last sender to go wakes the receiver, which then sees `senders == 0`
                // and ends once the queue is drained.
                if (--state_->senders == 0) receiver = state_->waiting_receiver.take_one();
            }
            wake(std::move(receiver));
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                // The receiver held so far is closed first, so its senders fail instead of waiting
                // on a queue nobody reads.
                close();
                state_ = std::exchange(other.state_, nullptr);
            }
            return *this;
        }
        ~Receiver() { close(); }

        // The next item, or nothing once every sender is gone and the queue is empty
        // (or after close()).
        asio::awaitable<std::optional<T>> recv() {
            auto state = state_;
            std::optional<T> item;
            co_await detail::park_until(state, state->mutex, state->waiting_receiver, [&] {
                if (!state->items.empty()) {
                    item.emplace(std::move(state->items.front()));
                    state->items.pop_front();
                    return true;
                }
                // Queued items are delivered before the end is reported; after close the items
                // were cleared, so it ends at once.
                return state->senders == 0 || !state->receiver_open;
            });
            // Taking one item frees one slot, so only the oldest parked sender is woken.
            if (item) wake(state->waiting_senders.take_one());
            co_return item;
        }

        // Refuses further sends (pending ones fail) and ends a pending recv().
        void close() {
            if (!state_) return;
            std::deque<std::shared_ptr<detail::Parked>> waiters;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_open = false;
                state_->items.clear();
                // Every parked send is woken to re-check and fail, and a parked recv to end with
                // nothing.
                waiters = state_->waiting_senders.take_all();
                for (auto& w : state_->waiting_receiver.take_all()) waiters.push_back(std::move(w));
            }
            detail::resume_all(std::move(waiters));
        }

    private:
        friend class BoundedQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        return {Sender(state), Receiver(state)};
    }

private:
    // Null when nobody was parked.
    static void wake(std::shared_ptr<detail::Parked> waiter) {
        if (waiter) waiter->resume({});
    }
};

}  // namespace rt
