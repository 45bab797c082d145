#pragma once

#include "runtime/parking.hpp"
#include "runtime/result.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

// Holds only the newest value. A send replaces it and wakes every receiver; a receiver
// waits for a value it has not seen yet and then reads the newest, skipping any it
// missed. Senders may be plain threads.
template <class T>
class Latest {
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        std::mutex mutex;  // guards everything below
        T value;
        std::uint64_t version = 0;
        std::size_t receivers = 0;
        bool sender_open = true;
        detail::ParkingLot waiting;
    };

public:
    class Receiver {
    public:
        Receiver(const Receiver& other) : state_(other.state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
            seen_ = other.seen_;
        }
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)), seen_(other.seen_) {}
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }

        // The newest value not seen yet; nothing once the sender is gone.
        asio::awaitable<std::optional<T>> changed() {
            auto state = state_;
            std::optional<T> value;
            bool closed = false;
            co_await detail::park_until(state, state->mutex, state->waiting, [&] {
                if (state->version != seen_) {
                    value.emplace(state->value);
                    seen_ = state->version;
                    return true;
                }
                closed = !state->sender_open;
                return closed;
            });
            co_return value;
        }

        T borrow() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

    private:
        friend class Latest;
        Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {
            ++state_->receivers;
        }
        std::shared_ptr<State> state_;
        std::uint64_t seen_;
    };

    class Sender {
    public:
        Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Sender(const Sender&) = delete;
        ~Sender() {
            if (!state_) return;
            std::deque<std::shared_ptr<detail::Parked>> waiters;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_open = false;
                waiters = state_->waiting.take_all();
            }
            detail::resume_all(std::move(waiters));
        }

        // Fails only when no receiver exists.
        Result<void> send(T value) {
            std::deque<std::shared_ptr<detail::Parked>> waiters;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receivers == 0) return Error{kChannelClosed};
                state_->value = std::move(value);
                ++state_->version;
                waiters = state_->waiting.take_all();
            }
            detail::resume_all(std::move(waiters));
            return {};
        }

    private:
        friend class Latest;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // The initial value counts as seen by the first receiver.
    static std::pair<Sender, Receiver> make(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        Receiver receiver(state, 0);
        return {Sender(state), std::move(receiver)};
    }
};

}  // namespace rt
