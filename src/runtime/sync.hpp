/*
 * Mutex and RwLock own a value and give it out only through a guard that holds the lock, so the
 * value is reachable exactly as long as the lock is held. The try variants never wait: they return
 * a Result carrying kWouldBlock when the lock is taken elsewhere.
 */
#pragma once

#include "runtime/result.hpp"

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace rt {

inline constexpr const char* kWouldBlock = "lock is held elsewhere";

// A value behind a blocking mutex; `try_lock` fails at once instead of waiting.
template <class T>
class Mutex {
public:
    template <class Lock, class Ref>
    class BasicGuard {
    public:
        // The lock is moved in and the guard keeps a pointer to the value, which stays valid while
        // the owning Mutex or RwLock lives.
        BasicGuard(Lock lock, Ref value) : lock_(std::move(lock)), value_(&value) {}
        Ref operator*() const { return *value_; }
        // For a read guard Ref is const T&, so this yields a const pointer and readers cannot
        // modify the value.
        auto* operator->() const { return value_; }

    private:
        Lock lock_;
        std::remove_reference_t<Ref>* value_;
    };
    using Guard = BasicGuard<std::unique_lock<std::mutex>, T&>;

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}

    Guard lock() { return Guard(std::unique_lock(mutex_), value_); }

    Result<Guard> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        // On success the owned lock is moved into the guard, and the Result then carries that
        // guard.
        if (!lock.owns_lock()) return Error{kWouldBlock};
        return Guard(std::move(lock), value_);
    }

private:
    std::mutex mutex_;
    // Value-initialized when default-constructed.
    T value_{};
};

// A value behind a reader/writer lock, with try-variants of both sides.
template <class T>
class RwLock {
public:
    using ReadGuard = typename Mutex<T>::template BasicGuard<std::shared_lock<std::shared_mutex>, const T&>;
    using WriteGuard = typename Mutex<T>::template BasicGuard<std::unique_lock<std::shared_mutex>, T&>;

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}

    ReadGuard read() { return ReadGuard(std::shared_lock(mutex_), value_); }
    WriteGuard write() { return WriteGuard(std::unique_lock(mutex_), value_); }

    Result<ReadGuard> try_read() {
        std::shared_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return Error{kWouldBlock};
        return ReadGuard(std::move(lock), value_);
    }
    Result<WriteGuard> try_write() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return Error{kWouldBlock};
        return WriteGuard(std::move(lock), value_);
    }

private:
    std::shared_mutex mutex_;
    T value_{};
};

}  // namespace rt
