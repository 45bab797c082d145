#pragma once

#include "runtime/parking.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

// What one consumer has yet to take, fed by producers that never wait. When the backlog
// is full, a push either replaces the newest item (for values where only the newest
// counts) or ends the backlog as overflowed (for events, where a gap would mislead).
template <class T>
class Backlog : public std::enable_shared_from_this<Backlog<T>> {
public:
    enum class WhenFull { ReplaceNewest, End };
    enum class Pushed { Queued, Replaced, Overflowed, Closed };

    // Always shared: a waiting consumer keeps it alive.
    static std::shared_ptr<Backlog> make(std::size_t capacity, WhenFull when_full) {
        return std::make_shared<Backlog>(capacity, when_full);
    }
    Backlog(std::size_t capacity, WhenFull when_full) : capacity_(capacity), when_full_(when_full) {}
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    // Never waits. Closed: the consumer is gone; Overflowed: the backlog just ended.
    Pushed push(T item) {
        std::shared_ptr<detail::Parked> consumer;
        Pushed pushed = Pushed::Queued;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return Pushed::Closed;
            if (overflowed_) return Pushed::Overflowed;
            if (items_.size() < capacity_) {
                items_.push_back(std::move(item));
            } else if (when_full_ == WhenFull::ReplaceNewest) {
                items_.back() = std::move(item);
                pushed = Pushed::Replaced;
            } else {
                overflowed_ = true;
                items_.clear();
                pushed = Pushed::Overflowed;
            }
            consumer = waiting_.take_one();
        }
        if (consumer) consumer->resume({});
        return pushed;
    }

    // The next item; nothing once the backlog is closed or overflowed.
    asio::awaitable<std::optional<T>> next() {
        auto self = this->shared_from_this();  // kept for an abort that races with a push
        std::optional<T> item;
        co_await detail::park_until(self, mutex_, waiting_, [&] {
            if (closed_ || overflowed_) return true;
            if (items_.empty()) return false;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            return true;
        });
        co_return item;
    }

    // The consumer is gone: later pushes say Closed, a pending `next` ends.
    void close() {
        std::shared_ptr<detail::Parked> consumer;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
            consumer = waiting_.take_one();
        }
        if (consumer) consumer->resume({});
    }

    bool overflowed() const {
        std::lock_guard lock(mutex_);
        return overflowed_;
    }

private:
    mutable std::mutex mutex_;  // guards everything below
    std::deque<T> items_;
    std::size_t capacity_;
    WhenFull when_full_;
    bool closed_ = false;
    bool overflowed_ = false;
    detail::ParkingLot waiting_;
};

}  // namespace rt
