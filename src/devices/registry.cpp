#include "devices/registry.hpp"

#include <algorithm>

namespace qv {

// The receiver made with the channel is dropped: until someone subscribes, publications
// fail (and say so).
Registry::Registry() : events_(rt::Broadcast<DevEvent>::make(kEventHistory).first) {}

rt::Broadcast<DevEvent>::Subscriber Registry::subscribe() { return events_.subscribe(); }

std::vector<DeviceEntryPtr> Registry::entries() const {
    std::lock_guard guard(lock_);
    return entries_;
}

DeviceEntryPtr Registry::find(std::string_view path) const {
    std::lock_guard guard(lock_);
    for (const auto& entry : entries_)
        if (entry->path() == path) return entry;
    return nullptr;
}

Registry::Changes Registry::reconcile(const std::vector<DeviceInfo>& attached) {
    const auto is_attached = [&](const DeviceInfo& info) {
        return std::any_of(attached.begin(), attached.end(), [&](const DeviceInfo& a) { return a.same_plug(info); });
    };
    Changes changes;
    std::lock_guard guard(lock_);
    // Interfaces that vanished while being opened: their devices are never registered.
    std::erase_if(opening_, [&](const OpeningPtr& opening) {
        if (is_attached(opening->info())) return false;
        opening->withdrawn_ = true;
        return true;
    });
    for (const auto& info : attached) {
        const bool known = std::any_of(entries_.begin(), entries_.end(),
                                       [&](const DeviceEntryPtr& e) { return e->info().same_plug(info); }) ||
                           std::any_of(opening_.begin(), opening_.end(), [&](const OpeningPtr& o) {
                               return o->info().same_plug(info) && o->info().dev_type == info.dev_type;
                           });
        if (!known) changes.added.push_back(std::make_shared<Opening>(info));
    }
    // Marked after the scan: one enumeration may list a node under two kinds, and both
    // are opened; later refreshes leave it to those openings.
    opening_.insert(opening_.end(), changes.added.begin(), changes.added.end());
    std::erase_if(entries_, [&](const DeviceEntryPtr& entry) {
        if (is_attached(entry->info())) return false;
        changes.removed.push_back(entry);
        return true;
    });
    return changes;
}

bool Registry::add(const OpeningPtr& opening, DeviceEntryPtr entry, rt::Result<void>& published) {
    std::lock_guard guard(lock_);
    std::erase(opening_, opening);
    if (opening->withdrawn_) return false;
    entries_.push_back(entry);
    published = events_.send(DevEvent{DevEvent::Kind::Add, entry->info()});
    return true;
}

void Registry::abandon(const OpeningPtr& opening) {
    std::lock_guard guard(lock_);
    std::erase(opening_, opening);
}

rt::Result<void> Registry::publish(DevEvent event) {
    std::lock_guard guard(lock_);
    return events_.send(std::move(event));
}

}  // namespace qv
