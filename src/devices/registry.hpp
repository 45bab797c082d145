#pragma once

#include "devices/device_entry.hpp"
#include "runtime/broadcast.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qv {

// A change of the registry: an entry added or retired, or a keyboard's battery or link
// state changed.
struct DevEvent {
    enum class Kind { Add, Remove, Change } kind;
    DeviceInfo info;  // the interface concerned
};

inline constexpr std::size_t kEventHistory = 32;

// An interface being opened. It is withdrawn when the interface vanishes before it is
// registered; its device is then dropped instead of being registered.
class Opening {
public:
    explicit Opening(DeviceInfo info) : info_(std::move(info)) {}
    const DeviceInfo& info() const { return info_; }
    bool withdrawn() const { return withdrawn_; }

private:
    friend class Registry;
    DeviceInfo info_;
    std::atomic<bool> withdrawn_ = false;
};
using OpeningPtr = std::shared_ptr<Opening>;

// The open interfaces, in registration order, and the channel of their changes. An
// interface is one plug of one node: a node that is reused by the next keyboard is a new
// interface. Every change is published while the registry is locked, so a snapshot
// taken under the same lock is never older than the events received before it.
class Registry {
public:
    Registry();

    rt::Broadcast<DevEvent>::Subscriber subscribe();

    std::vector<DeviceEntryPtr> entries() const;
    // The first entry at the path (byte for byte), or nothing.
    DeviceEntryPtr find(std::string_view path) const;
    // Calls `visit` for every entry, under the lock: it must not wait.
    template <class Visit>
    void for_each(Visit visit) const {
        std::lock_guard guard(lock_);
        for (const auto& entry : entries_) visit(*entry);
    }

    struct Changes {
        std::vector<OpeningPtr> added;        // to open, in enumeration order
        std::vector<DeviceEntryPtr> removed;  // no longer attached, taken out already
    };
    // Compares what is attached now with what is registered or being opened.
    Changes reconcile(const std::vector<DeviceInfo>& attached);

    // Registers the device opened for `opening` and publishes Add, unless the interface
    // vanished meanwhile (then false: the caller retires the entry).
    bool add(const OpeningPtr& opening, DeviceEntryPtr entry, rt::Result<void>& published);
    // The open failed or was given up.
    void abandon(const OpeningPtr& opening);
    // Publishes Remove or Change.
    rt::Result<void> publish(DevEvent event);

private:
    mutable std::mutex lock_;  // guards the fields below and orders publications
    std::vector<DeviceEntryPtr> entries_;
    std::vector<OpeningPtr> opening_;
    rt::Broadcast<DevEvent>::Sender events_;
};

}  // namespace qv
