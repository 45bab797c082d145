#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace rpc {

// What one stream has yet to write. When it is full, a push either replaces the newest
// item (for state, where only the newest counts) or ends the queue as overflowed (for
// events, where a gap would mislead). Its owner locks it.
template <class T>
class StreamQueue {
public:
    enum class WhenFull { ReplaceNewest, End };
    enum class Pushed { Queued, Replaced, Overflowed, Closed };

    StreamQueue(std::size_t capacity, WhenFull when_full) : capacity_(capacity), when_full_(when_full) {}

    Pushed push(T item) {
        if (overflowed_) return Pushed::Overflowed;
        if (items_.size() < capacity_) {
            items_.push_back(std::move(item));
            return Pushed::Queued;
        }
        if (when_full_ == WhenFull::ReplaceNewest) {
            items_.back() = std::move(item);
            return Pushed::Replaced;
        }
        overflowed_ = true;
        items_.clear();
        return Pushed::Overflowed;
    }

    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    bool overflowed() const { return overflowed_; }

private:
    std::deque<T> items_;
    std::size_t capacity_;
    WhenFull when_full_;
    bool overflowed_ = false;
};

}  // namespace rpc
