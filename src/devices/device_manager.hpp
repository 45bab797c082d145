#pragma once

#include "devices/light_modes.hpp"
#include "devices/registry.hpp"
#include "devices/vendor_activities.hpp"
#include "discovery/support_table.hpp"
#include "discovery/usb_monitor.hpp"
#include "hid/hid_access.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

// Keeps the registry in step with what is plugged in: every hot-plug event starts a
// refresh, which opens the new interfaces (retrying one that is listed but not yet
// openable), and retires the vanished ones with everything that served them. Keyboards
// behind a receiver are polled for their battery and link state.
class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
public:
    using VendorListener = std::function<void(const VendorMessage&)>;

    DeviceManager(rt::Runtime& runtime, std::shared_ptr<HidAccess> hid, std::shared_ptr<UsbMonitor> usb,
                  std::shared_ptr<const SupportTable> table, LightSources light_sources);

    // Every vendor message of every keyboard reaches each listener, in order, on the
    // reader's thread; listeners must not wait. Add them before `start`.
    void on_vendor_message(VendorListener listener);
    // Starts the hot-plug watcher and the refreshes it drives.
    void start();

    Registry& registry() { return registry_; }
    asio::awaitable<void> apply_light_type(DeviceEntryPtr entry, LightType type) {
        return light_modes_->apply(std::move(entry), type);
    }

private:
    asio::awaitable<void> detect();
    asio::awaitable<void> refresh();
    asio::awaitable<void> open_keyboard(OpeningPtr opening);
    asio::awaitable<void> open_vendor(OpeningPtr opening);
    asio::awaitable<void> open_boot(OpeningPtr opening);
    asio::awaitable<std::unique_ptr<HidHandle>> open_with_retry(const OpeningPtr& opening,
                                                                void (*report)(const std::string&));
    asio::awaitable<void> apply_reported_light_mode(DeviceEntryPtr entry);
    asio::awaitable<void> read_identity(DeviceEntryPtr entry);
    asio::awaitable<void> poll_status(DeviceEntryPtr entry);
    asio::awaitable<void> retire(DeviceEntryPtr entry);
    void publish_vendor_message(const VendorMessage& message);

    // Runs a member coroutine as a task that keeps the manager alive until it ends.
    template <class... Params, class... Args>
    void spawn(asio::awaitable<void> (DeviceManager::*member)(Params...), Args&&... args);
    template <class... Params, class... Args>
    void spawn(rt::TaskGroup& group, asio::awaitable<void> (DeviceManager::*member)(Params...), Args&&... args);

    rt::Runtime& runtime_;
    std::shared_ptr<HidAccess> hid_;
    std::shared_ptr<UsbMonitor> usb_;
    std::shared_ptr<const SupportTable> table_;
    Registry registry_;
    std::shared_ptr<VendorActivities> activities_;
    std::shared_ptr<LightModes> light_modes_;
    std::vector<VendorListener> vendor_listeners_;  // fixed once started
};

}  // namespace qv
