#pragma once

#include "qv_dev_api/pxr_vender.hpp"
#include "qv_dev_manger/light_type.hpp"
#include "qv_hid_device/qv_hid.hpp"
#include "qv_hid_device/qv_hid_device.hpp"
#include "qv_hid_device/vender_dev.hpp"
#include "qv_usb_detect/usb_facility.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/latest.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class EntryKind : std::uint8_t { PXRKeyboard = 0, PXRBoot = 1, PXRVender = 2 };

// One registered interface. Shared by the registry, calls in flight and tasks; the
// device (and its handle) lives until the last reference goes.
struct DeviceEntry {
    EntryKind kind;
    std::shared_ptr<QVHidDevice> command;  // keyboard and boot entries
    std::shared_ptr<VenderDev> vender;     // vendor entries

    const QVDeviceInfo& info() const { return command ? command->info() : vender->info(); }
};
using DeviceEntryPtr = std::shared_ptr<const DeviceEntry>;

struct Registry {
    std::vector<DeviceEntryPtr> entries;  // in registration order
    std::set<std::string> opening;        // paths a device task is opening right now
};
using SharedRegistry = std::shared_ptr<rt::Mutex<Registry>>;

struct DevEvent {
    enum class Kind { Add, Remove, Change } kind;
    DeviceEntryPtr entry;  // Add
    QVDeviceInfo info;     // the device concerned
};
std::string_view dev_event_name(DevEvent::Kind kind);

struct VenderActivity {
    std::int64_t started;  // nanoseconds since the Unix epoch, at arrival; identifies the activity
    VenderMsg msg;
};

inline constexpr std::size_t kEventHistory = 32;

// The registry of open keyboard interfaces. Its background work (hot-plug detection,
// refreshes, status polls, vendor activities) starts with the first subscription or
// lookup. Lock order: the manager lock first, then at most one of the registry and the
// activity list; device locks after those.
class DevManager : public std::enable_shared_from_this<DevManager> {
public:
    DevManager(rt::Runtime& runtime, std::shared_ptr<HidApi> hid, std::shared_ptr<UsbFacility> usb);

    rt::Broadcast<DevEvent>::Subscriber get_watcher();
    rt::Broadcast<VenderMsg>::Subscriber get_vender_watcher();
    SharedRegistry get_devices();

    void remove_device(const QVDeviceInfo& info);
    void set_pause_for(bool pause, const QVDeviceInfo& info);
    bool vender_active();

    // Puts a keyboard into a light mode: joins or leaves the music and screen lists,
    // starting and stopping the sources. Does nothing for boot and vendor entries.
    asio::awaitable<void> apply_light_type(DeviceEntryPtr entry, LightType type);
    void remove_from_music(const QVDeviceInfo& info);
    void remove_from_screen(const QVDeviceInfo& info);

private:
    enum class Stream { Music, Screen };
    using LightList = rt::Mutex<std::vector<DeviceEntryPtr>>;
    LightList& light_list(Stream stream) { return stream == Stream::Music ? music_devices_ : screen_devices_; }
    template <class Value>
    void join_light_list(Stream stream, DeviceEntryPtr entry, typename rt::Latest<Value>::Receiver values);
    void remove_from_light_list(Stream stream, const QVDeviceInfo& info);
    template <class Value>
    asio::awaitable<void> light_sender(Stream stream, typename rt::Latest<Value>::Receiver values, DeviceEntryPtr entry);

    template <class Use>
    auto with_manager_lock(Use use);
    void ensure_started();
    void start();

    asio::awaitable<void> detection_task();
    asio::awaitable<void> refresh();
    asio::awaitable<void> device_task(QVDeviceInfo info, rt::Broadcast<VenderMsg>::Sender vender_sender);
    asio::awaitable<void> status_poll(std::shared_ptr<QVHidDevice> device);
    asio::awaitable<void> vender_message_task(rt::Broadcast<VenderMsg>::Subscriber messages);
    asio::awaitable<void> activity_expiry(std::int64_t started);

    void register_entry(DeviceEntryPtr entry, std::string_view failure_prefix);
    void done_opening(const std::string& path);

    rt::Runtime& runtime_;
    std::shared_ptr<HidApi> hid_;
    std::shared_ptr<UsbFacility> usb_;
    std::once_flag started_;

    std::mutex manager_lock_;  // the manager lock; guards watcher_ and vender_watcher_
    SharedRegistry devices_ = std::make_shared<rt::Mutex<Registry>>();
    rt::RwLock<std::vector<VenderActivity>> vender_activities_;
    std::optional<rt::Broadcast<DevEvent>::Sender> watcher_;
    std::optional<rt::Broadcast<VenderMsg>::Sender> vender_watcher_;
    LightList music_devices_;   // keyboards that receive music frames
    LightList screen_devices_;  // keyboards that receive screen colours
};

}  // namespace qv
