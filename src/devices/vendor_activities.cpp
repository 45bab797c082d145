#include "devices/vendor_activities.hpp"

#include <algorithm>
#include <chrono>

namespace qv {

std::int64_t VendorActivities::start(const VendorMessage& message) {
    const std::int64_t started =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    activities_.push_back({started, message});
    return started;
}

bool VendorActivities::stop(const VendorMessage& message) {
    std::erase_if(activities_, [&](const VendorActivity& a) { return a.message.info.path == message.info.path; });
    return std::any_of(activities_.begin(), activities_.end(),
                       [&](const VendorActivity& a) { return same_ids(a.message.info, message.info); });
}

// The record goes after 5 s; the pause stays until a Stop, on purpose: a keyboard that
// announced an activity is left alone until it says it is done.
void VendorActivities::expire(std::int64_t started) {
    std::erase_if(activities_, [&](const VendorActivity& a) { return a.started == started; });
}

void VendorActivities::forget(const std::string& path) {
    std::erase_if(activities_, [&](const VendorActivity& a) { return a.message.info.path == path; });
}

}  // namespace qv
