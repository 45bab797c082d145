#include "devices/vendor_activities.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;

namespace qv {
namespace {

std::int64_t now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool same_ids(const DeviceInfo& a, const DeviceInfo& b) { return a.vid == b.vid && a.pid == b.pid; }

}  // namespace

void VendorActivities::handle(const VendorMessage& message) {
    console::out(text::kVendorMessage + vendor_event_name(message.kind));
    using Tag = VendorEventKind::Tag;
    if (message.kind.tag == Tag::Start) {
        std::int64_t started = 0;
        {
            auto activities = activities_->write();
            started = now_nanoseconds();
            activities->push_back({started, message});
            console::out(text::kVendorActivities + std::to_string(activities->size()));
        }
        set_pause_for(true, message.info);
        runtime_.spawn_detached(expire(activities_, started));
    } else if (message.kind.tag == Tag::Stop) {
        bool own_ids_left = false;
        {
            auto activities = activities_->write();
            std::erase_if(*activities,
                          [&](const VendorActivity& a) { return a.message.info.path == message.info.path; });
            own_ids_left = std::any_of(activities->begin(), activities->end(),
                                       [&](const VendorActivity& a) { return same_ids(a.message.info, message.info); });
        }
        // A keyboard's pause ends with the last activity of its own ids, whatever other
        // keyboards are doing.
        if (!own_ids_left) set_pause_for(false, message.info);
    }
    console::out(text::kVendorHandled);
}

bool VendorActivities::active() {
    auto activities = activities_->try_read();
    if (!activities) return true;  // a writer is at it: count it as open
    return !(*activities)->empty();
}

void VendorActivities::forget(const std::string& path) {
    std::erase_if(*activities_->write(), [&](const VendorActivity& a) { return a.message.info.path == path; });
}

void VendorActivities::set_pause_for(bool pause, const DeviceInfo& info) {
    registry_.for_each([&](const DeviceEntry& entry) {
        if (same_ids(entry.info(), info)) entry.set_pause(pause);
    });
}

// The record goes after 5 s; the pause stays until a Stop, on purpose: a keyboard
// that announced an activity is left alone until it says it is done.
asio::awaitable<void> VendorActivities::expire(std::shared_ptr<List> activities, std::int64_t started) {
    co_await rt::sleep_for(5s);
    std::erase_if(*activities->write(), [&](const VendorActivity& a) { return a.started == started; });
}

}  // namespace qv
