#pragma once

#include "keyboard/vendor_device.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// A keyboard-side activity, from its vendor Start until a Stop from the same interface
// or 5 s, whichever comes first.
struct VendorActivity {
    std::int64_t started;  // nanoseconds since the Unix epoch, at arrival; identifies the activity
    VendorMessage message;
};

// The open activities, kept by the device manager's thread. While a keyboard signals an
// activity of its own, its command traffic is paused, and no light frame goes to any
// keyboard; the manager carries that out, this only keeps the list.
class VendorActivities {
public:
    // A Start: the new activity's id.
    std::int64_t start(const VendorMessage& message);
    // A Stop: ends every activity of its interface. Whether an activity of a keyboard with
    // the same vendor and product ids is still open.
    bool stop(const VendorMessage& message);
    void expire(std::int64_t started);
    // Forgets the activities of an interface that is gone.
    void forget(const std::string& path);

    bool active() const { return !activities_.empty(); }
    std::size_t count() const { return activities_.size(); }

private:
    std::vector<VendorActivity> activities_;  // in arrival order
};

// Two interfaces of one keyboard model: the pause of one is the pause of the other.
inline bool same_ids(const DeviceInfo& a, const DeviceInfo& b) { return a.vid == b.vid && a.pid == b.pid; }

}  // namespace qv
