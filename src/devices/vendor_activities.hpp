#pragma once

#include "devices/registry.hpp"
#include "keyboard/vendor_device.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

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

// While a keyboard signals an activity of its own, its command traffic is paused (raw
// transfers wait), and no light frame goes to any keyboard.
class VendorActivities {
public:
    VendorActivities(rt::Runtime& runtime, Registry& registry) : runtime_(runtime), registry_(registry) {}

    // Follows one vendor message; called on the reader's thread, in arrival order.
    void handle(const VendorMessage& message);
    // True while any activity is open, or while the list is being changed.
    bool active();
    // Forgets the activities of an interface that is gone.
    void forget(const std::string& path);

private:
    using List = rt::RwLock<std::vector<VendorActivity>>;
    void set_pause_for(bool pause, const DeviceInfo& info);
    static asio::awaitable<void> expire(std::shared_ptr<List> activities, std::int64_t started);

    rt::Runtime& runtime_;
    Registry& registry_;
    std::shared_ptr<List> activities_ = std::make_shared<List>();  // shared with expiry tasks
};

}  // namespace qv
