#pragma once

#include "devices/light_modes.hpp"
#include "devices/vendor_activities.hpp"
#include "discovery/hotplug.hpp"
#include "discovery/support_table.hpp"
#include "discovery/usb_monitor.hpp"
#include "hid/hid_access.hpp"
#include "keyboard/interface_owner.hpp"
#include "runtime/loop.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One registered interface as the device list shows it.
struct DeviceView {
    std::string path;
    InterfaceKind kind = InterfaceKind::Keyboard;
    std::optional<std::uint32_t> id;  // keyboards, once read
    std::optional<FbState> state;     // keyboards behind a receiver, once polled
    bool is24 = false;
};

// The whole list after a change, in registration order, and why it changed: one Remove
// per interface that went.
struct DeviceListUpdate {
    enum class Why { Add, Remove, Change } why;
    std::vector<DeviceView> devices;
};

// A registered interface as a call finds it by its path.
struct Listed {
    std::string path;
    InterfaceKind kind;
    std::shared_ptr<InterfaceOwner> owner;
};

// The registry and everything that follows it, owned by one thread (qv-devices) that
// handles each event to the end before the next, in arrival order: hot-plug events and
// the refreshes they start, interfaces opened or given up by their owners, receivers'
// state changes, vendor messages and the activities they open, light-mode changes. It
// never waits on a keyboard, an audio server or a display server: each interface has an
// owner of its own (InterfaceOwner), each light source a thread of its own.
class DeviceManager {
public:
    using DevicesListener = std::function<void(const DeviceListUpdate&)>;
    using VendorListener = std::function<void(const VendorMessage&)>;

    DeviceManager(std::shared_ptr<HidAccess> hid, std::shared_ptr<UsbMonitor> usb,
                  std::shared_ptr<const SupportTable> table, LightSources light_sources);
    // Stops: every interface's owner is retired, and waited for a moment.
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Listeners run on the manager's thread and must not wait. Add them before `start`.
    void on_devices(DevicesListener listener) { devices_listeners_.push_back(std::move(listener)); }
    void on_vendor_message(VendorListener listener) { vendor_listeners_.push_back(std::move(listener)); }
    // Starts the hot-plug watcher and the refreshes it drives. Again after `stop`: the
    // registry starts afresh from what is attached then.
    void start();
    // Lets go of every keyboard: the hot-plug watcher stops, every interface's owner is
    // retired (its handle closed once its transfer in hand is over), one Remove goes out per
    // registered interface, and the light modes end with their keyboards.
    void stop();
    // From any thread: some interface is registered or being opened.
    bool has_devices() const { return plugs_ > 0; }

    // From any thread, without waiting: the first registered interface at `path` (byte for byte).
    std::optional<Listed> find(std::string_view path) const;
    // From any thread: puts the keyboard at `path` into a mode; `done` runs on the manager's
    // thread once the change is recorded (a screen start goes on without it).
    void apply_light_type(std::string path, LightType type, std::function<void()> done);
    // Blocks until everything posted to the manager so far has been handled (tests, tools).
    void settle();

private:
    struct Plug;
    using PlugPtr = std::shared_ptr<Plug>;
    class Mailbox;

    void post(std::function<void()> step);
    void refresh();
    void start_owner(const PlugPtr& plug);
    void opened(const PlugPtr& plug, Opened opened);
    void failed(const PlugPtr& plug);
    void status_changed(const PlugPtr& plug, StatusChange change);
    void vendor_message(const VendorMessage& message);
    void retire(const PlugPtr& plug);
    void apply_reported(const PlugPtr& plug, const rt::Result<Frame>& effect);
    void set_pause_for(bool pause, const DeviceInfo& info);
    void publish(DeviceListUpdate::Why why);
    void update_directory();
    void update_frames_held();
    void count_plugs() { plugs_ = opening_.size() + entries_.size(); }
    PlugPtr registered_at(std::string_view path) const;

    std::shared_ptr<Mailbox> mailbox_;  // how other threads reach the manager's; closed when it goes
    std::shared_ptr<HidAccess> hid_;
    std::shared_ptr<UsbMonitor> usb_;
    std::shared_ptr<const SupportTable> table_;
    std::vector<DevicesListener> devices_listeners_;  // fixed once started
    std::vector<VendorListener> vendor_listeners_;    // fixed once started
    // Shared with every owner: while a vendor activity is open, light frames are dropped.
    std::shared_ptr<std::atomic<bool>> frames_held_ = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex directory_lock_;  // guards directory_, which the manager's thread replaces
    std::shared_ptr<const std::vector<Listed>> directory_ = std::make_shared<const std::vector<Listed>>();

    // The manager's thread only:
    std::vector<PlugPtr> opening_;                         // plugs whose owners open them
    std::vector<PlugPtr> entries_;                         // registered, in registration order
    std::vector<std::shared_ptr<InterfaceOwner>> owners_;  // every owner started, until it has ended
    VendorActivities activities_;
    LightModes light_modes_;
    std::unique_ptr<HotplugWatcher> watcher_;
    std::atomic<std::size_t> plugs_ = 0;  // opening_ and entries_ together, for other threads

    rt::Loop loop_{"qv-devices"};  // last: stopped first, before anything its handlers use
};

}  // namespace qv
