#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rt {

// Holds only the newest value. A send replaces it and wakes every watch by its callback,
// on the sender's thread, with no lock held; a watch then takes the newest value it has
// not seen, skipping any in between. Sending never waits, however slow a watcher is.
template <class T>
class Latest {
    struct Watcher {
        std::function<void()> wake;
    };
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        std::mutex mutex;  // guards everything below
        T value;
        std::uint64_t version = 0;
        std::vector<std::shared_ptr<Watcher>> watchers;
    };

public:
    // One watcher's view of the channel; registered while it lives.
    class Watch {
    public:
        Watch(Watch&& other) noexcept
            : state_(std::move(other.state_)), watcher_(std::move(other.watcher_)), seen_(other.seen_) {}
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        Watch& operator=(Watch&&) = delete;
        ~Watch() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            std::erase(state_->watchers, watcher_);
        }

        // The newest value, when it is one this watch has not taken yet.
        std::optional<T> take() {
            std::lock_guard lock(state_->mutex);
            if (state_->version == seen_) return std::nullopt;
            seen_ = state_->version;
            return state_->value;
        }

    private:
        friend class Latest;
        Watch(std::shared_ptr<State> state, std::shared_ptr<Watcher> watcher, std::uint64_t seen)
            : state_(std::move(state)), watcher_(std::move(watcher)), seen_(seen) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<Watcher> watcher_;
        std::uint64_t seen_;
    };

    explicit Latest(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

    void send(T value) {
        std::vector<std::shared_ptr<Watcher>> watchers;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
            watchers = state_->watchers;
        }
        for (const auto& watcher : watchers) watcher->wake();
    }

    // A watch that counts only the initial value as seen: whatever was sent before it
    // came is new to it, so a late watcher gets the current value at once.
    Watch watch(std::function<void()> wake) const {
        auto watcher = std::make_shared<Watcher>(Watcher{std::move(wake)});
        std::lock_guard lock(state_->mutex);
        state_->watchers.push_back(watcher);
        return Watch(state_, std::move(watcher), 0);
    }

    T newest() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace rt
