/*
 * Keeps the registry of open keyboards, vendor interfaces and boot-mode devices in step with USB
 * enumeration, and publishes Add, Remove and Change events to subscribers. start() creates both
 * broadcast channels and spawns the vendor-message task and the detection task; each USB event
 * spawns a refresh, which compares a fresh enumeration with the registry, spawns a device_task for
 * each new path and drops the paths that are gone. device_task opens the device by its kind and
 * registers it, and receivers also get a battery poll. Vendor Start and Stop messages keep a list
 * of open activities that pauses keyboards with the same vid and pid, and each activity expires
 * after 5 s. Where both are needed, manager_lock_ is taken before the registry or activity lock.
 */
#include "qv_dev_manger/qv_dev_manger.hpp"

#include "qv_usb_detect/qv_usb_detect.hpp"
#include "runtime/console.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace qv {
namespace {

// Wall-clock nanoseconds; an activity is later found by exactly this value in activity_expiry, so
// it also acts as that activity's key.
std::int64_t now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Devices are told apart only by path, both in the registry and in the light and activity lists.
bool same_path(const DeviceEntryPtr& entry, const std::string& path) { return entry->info().path == path; }

}  // namespace

std::string_view dev_event_name(DevEvent::Kind kind) {
    switch (kind) {
        case DevEvent::Kind::Add: return "Add";
        case DevEvent::Kind::Remove: return "Remove";
        case DevEvent::Kind::Change: return "Change";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

DevManager::DevManager(rt::Runtime& runtime, std::shared_ptr<HidApi> hid, std::shared_ptr<UsbFacility> usb)
    : runtime_(runtime), hid_(std::move(hid)), usb_(std::move(usb)) {}

void DevManager::ensure_started() {
    // call_once makes start run once however many callers arrive; every public accessor gets here
    // through with_manager_lock.
    std::call_once(started_, [this] { start(); });
}

// Subscriptions and the registry never wait for the manager lock: they try, say so,
// and try again 10 ms later.
template <class Use>
auto DevManager::with_manager_lock(Use use) {
    ensure_started();
    for (;;) {
        std::unique_lock lock(manager_lock_, std::try_to_lock);
        if (lock.owns_lock()) return use();
        console::out(std::string("LLLLOOOOCCCCKKKK ____ eeee ") + rt::kWouldBlock);
        // This sleep blocks the calling thread, not just a coroutine, so a caller on a runtime
        // thread holds that thread for each retry.
        std::this_thread::sleep_for(10ms);
    }
}

rt::Broadcast<DevEvent>::Subscriber DevManager::get_watcher() {
    return with_manager_lock([this] { return watcher_->subscribe(); });
}

rt::Broadcast<VenderMsg>::Subscriber DevManager::get_vender_watcher() {
    return with_manager_lock([this] { return vender_watcher_->subscribe(); });
}

SharedRegistry DevManager::get_devices() {
    return with_manager_lock([this] { return devices_; });
}

void DevManager::start() {
    // Subscribing under the same lock that creates the channel, and before any task is spawned,
    // means no vendor message from a device task can come before this subscriber exists.
    rt::Broadcast<VenderMsg>::Subscriber vender_messages = [this] {
        std::lock_guard lock(manager_lock_);
        // The receivers made with the channels are dropped: until someone subscribes,
        // publications fail (and say so).
        watcher_.emplace(rt::Broadcast<DevEvent>::make(kEventHistory).first);
        vender_watcher_.emplace(rt::Broadcast<VenderMsg>::make(kEventHistory).first);
        return vender_watcher_->subscribe();
    }();
    auto self = shared_from_this();
    runtime_.spawn([](std::shared_ptr<DevManager> self, rt::Broadcast<VenderMsg>::Subscriber messages) -> asio::awaitable<void> {
        co_await self->vender_message_task(std::move(messages));
    }(self, std::move(vender_messages)));
    // Spawned after the vendor task, so device tasks can only start once the vendor subscriber is
    // in place.
    runtime_.spawn([](std::shared_ptr<DevManager> self) -> asio::awaitable<void> {
        co_await self->detection_task();
    }(self));
}

asio::awaitable<void> DevManager::detection_task() {
    auto events = start_usb_detect(runtime_, usb_);
    // Each USB event gets its own refresh task, so refreshes can overlap; the opening set is what
    // keeps two of them from opening the same path.
    while (auto event = co_await events.recv()) {
        console::out("______________________!!!!!!!!!!!!!!!" + std::string(usb_event_name(*event)));
        runtime_.spawn([](std::shared_ptr<DevManager> self) -> asio::awaitable<void> {
            co_await self->refresh();
        }(shared_from_this()));
    }
    console::out("!!!!!!!! errr DETECT OVERRRRR");
}

asio::awaitable<void> DevManager::refresh() {
    console::out("RREEEEFFFFRRREEESSSSHHHHHH");
    // Enumerated before any lock is taken, so the registry is compared with a snapshot that may
    // already be slightly out of date.
    const auto current = hid_->enumerate_supported();

    std::optional<rt::Broadcast<DevEvent>::Sender> watcher;
    std::optional<rt::Broadcast<VenderMsg>::Sender> vender_watcher;
    {
        // The senders are copied out under the manager lock and used after it is released, because
        // remove_device below takes manager_lock_ itself.
        std::lock_guard lock(manager_lock_);
        watcher.emplace(*watcher_);
        vender_watcher.emplace(*vender_watcher_);
    }

    std::vector<QVDeviceInfo> added, removed;
    {
        auto registry = devices_->lock();
        auto known = [&](const std::string& path) {
            // A path still being opened counts as known, so a refresh that runs while its
            // device_task is working does not spawn a second one.
            return registry->opening.count(path) ||
                   std::any_of(registry->entries.begin(), registry->entries.end(),
                               [&](const DeviceEntryPtr& entry) { return same_path(entry, path); });
        };
        for (const auto& record : current)
            if (!known(record.path)) added.push_back(record);
        // Marked after the scan: one enumeration may list a path under two kinds, and
        // both are opened; later refreshes leave the path to those device tasks.
        for (const auto& record : added) registry->opening.insert(record.path);
        // Only registered entries can be reported as removed; a path that is still opening and
        // then disappears is not reported here.
        for (const auto& entry : registry->entries) {
            const auto& path = entry->info().path;
            if (std::none_of(current.begin(), current.end(), [&](const QVDeviceInfo& r) { return r.path == path; }))
                removed.push_back(entry->info());
        }
        std::erase_if(registry->entries, [&](const DeviceEntryPtr& entry) {
            return std::any_of(removed.begin(), removed.end(), [&](const QVDeviceInfo& r) { return same_path(entry, r.path); });
        });
    }

    // Each device task gets its own copy of the vendor sender, which stays alive as long as that
    // device's reader needs it.
    for (auto& record : added) {
        runtime_.spawn([](std::shared_ptr<DevManager> self, QVDeviceInfo info,
                          rt::Broadcast<VenderMsg>::Sender sender) -> asio::awaitable<void> {
            co_await self->device_task(std::move(info), std::move(sender));
        }(shared_from_this(), record, *vender_watcher));
    }
    for (const auto& info : removed) {
        // The entries are already erased above; remove_device also clears that path's vendor
        // activities and takes it off both light lists before the Remove event goes out with a
        // null entry.
        remove_device(info);
        auto sent = watcher->send(DevEvent{DevEvent::Kind::Remove, nullptr, info});
        if (!sent) console::out("EEEEEEEEEEE " + sent.error().text);
    }
    co_return;
}

// Called on a failed open, so that the next refresh no longer sees the path as known and tries
// again.
void DevManager::done_opening(const std::string& path) { devices_->lock()->opening.erase(path); }

void DevManager::register_entry(DeviceEntryPtr entry, std::string_view failure_prefix) {
    std::lock_guard lock(manager_lock_);
    {
        auto registry = devices_->lock();
        // Pushing the entry and clearing opening under one registry lock means refresh sees the
        // path as known at every moment.
        registry->entries.push_back(entry);
        registry->opening.erase(entry->info().path);
    }
    auto sent = watcher_->send(DevEvent{DevEvent::Kind::Add, entry, entry->info()});
    if (!sent) {
        // An empty prefix selects the error stream; the boot branch passes one.
        if (failure_prefix.empty()) console::err("device list publication failed: " + sent.error().text);
        else console::out(std::string(failure_prefix) + sent.error().text);
    }
}

asio::awaitable<void> DevManager::device_task(QVDeviceInfo info, rt::Broadcast<VenderMsg>::Sender vender_sender) {
    switch (info.dev_type) {
        case DevKind::Normal: {
            auto opened = QVHidDevice::open(runtime_, *hid_, info);
            if (!opened) {
                console::out("open normal err : " + opened.error().text);
                done_opening(info.path);  // the next refresh tries again
                co_return;
            }
            auto device = std::move(*opened);
            auto id = co_await device->get_id();
            auto receiver = co_await device->is_24();
            // A failed receiver query counts as wired, so no status poll is started.
            const bool is24 = receiver && *receiver;
            if (id) console::out("id ====  " + std::to_string(*id));
            else console::out("get id err == " + id.error().text);
            if (is24) {
                runtime_.spawn([](std::shared_ptr<DevManager> self, std::shared_ptr<QVHidDevice> device) -> asio::awaitable<void> {
                    co_await self->status_poll(std::move(device));
                }(shared_from_this(), device));
            }
            auto entry = std::make_shared<DeviceEntry>(DeviceEntry{EntryKind::PXRKeyboard, device, nullptr});
            // The keyboard's own light mode, before anyone hears of the keyboard.
            auto effect = co_await device->get_led_param();
            if (!effect) console::out("handle_light err " + effect.error().text);
            // Falling back to Other takes the keyboard off both light lists when its effect cannot
            // be read.
            co_await apply_light_type(entry, effect ? light_type_of(*effect) : LightType::other());
            register_entry(entry, "!!!EEEE  sendddd   --->>  ");
            break;
        }
        case DevKind::Vender: {
            auto opened = VenderDev::open(*hid_, info);
            if (!opened) {
                console::out("open vender err : " + opened.error().text);
                done_opening(info.path);
                co_return;
            }
            auto reader = start_vender_reader(runtime_, std::move(*opened), [sender = std::move(vender_sender)](VenderMsg message) mutable {
                // The callback tells the reader whether the broadcast accepted the message; the
                // sender is moved into the lambda and lives with it.
                return sender.send(std::move(message)).ok();
            });
            register_entry(std::make_shared<DeviceEntry>(DeviceEntry{EntryKind::PXRVender, nullptr, reader}), "EEEE ______ ");
            break;
        }
        case DevKind::PXRBoot: {
            auto opened = QVHidDevice::open(runtime_, *hid_, info);
            if (!opened) {
                console::err("open boot err : " + opened.error().text);
                done_opening(info.path);
                co_return;
            }
            register_entry(std::make_shared<DeviceEntry>(DeviceEntry{EntryKind::PXRBoot, std::move(*opened), nullptr}), "");
            break;
        }
    }
}

asio::awaitable<void> DevManager::status_poll(std::shared_ptr<QVHidDevice> device) {
    std::uint8_t last_battery = 0;
    bool last_online = false;
    for (;;) {
        // The manager lock is taken inside the loop body, so it is released before the next
        // two-second sleep.
        co_await rt::sleep_for(2s);
        auto state = co_await device->get_battery_state();
        if (!state) co_return;  // gone; a device that comes back is polled by its new entry
        if (!*state) continue;
        // The starting values 0 and false mean a first state of battery 0 and offline is never
        // published; a state of 80 and online differs and is published once, then identical reads
        // are skipped.
        if ((*state)->battery == last_battery && (*state)->is_online == last_online) continue;
        last_battery = (*state)->battery;
        last_online = (*state)->is_online;
        std::lock_guard lock(manager_lock_);
        auto sent = watcher_->send(DevEvent{DevEvent::Kind::Change, nullptr, device->info()});
        if (!sent) {
            console::err("device change publication failed: " + sent.error().text);
            // A failed publication ends this poll for good; later state changes of this device are
            // not reported.
            co_return;
        }
    }
}

void DevManager::remove_device(const QVDeviceInfo& info) {
    {
        std::lock_guard lock(manager_lock_);
        std::erase_if(devices_->lock()->entries, [&](const DeviceEntryPtr& entry) { return same_path(entry, info.path); });
        std::erase_if(*vender_activities_.write(), [&](const VenderActivity& a) { return a.msg.dev_info.path == info.path; });
    }
    remove_from_screen(info);
    remove_from_music(info);
}

void DevManager::set_pause_for(bool pause, const QVDeviceInfo& info) {
    auto registry = get_devices();
    auto locked = registry->lock();
    for (const auto& entry : locked->entries) {
        if (entry->kind == EntryKind::PXRVender) continue;
        // Matching uses vid and pid, not path, so a Start from a vendor interface pauses every
        // command interface of that model; vendor entries are skipped because they have no command
        // device.
        if (entry->info().vid == info.vid && entry->info().pid == info.pid) entry->command->set_pause(pause);
    }
}

bool DevManager::vender_active() {
    auto activities = vender_activities_.try_read();
    // A failed try_read counts as an open activity, so light_sender drops that frame rather than
    // wait.
    if (!activities) return true;  // a writer is at it: count it as open
    return !(*activities)->empty();
}

asio::awaitable<void> DevManager::vender_message_task(rt::Broadcast<VenderMsg>::Subscriber messages) {
    for (;;) {
        auto received = co_await messages.recv();
        if (std::holds_alternative<rt::Broadcast<VenderMsg>::Closed>(received)) co_return;
        // Messages lost to lag are skipped, so a lost Start or Stop is not replayed.
        if (std::holds_alternative<rt::Broadcast<VenderMsg>::Lagged>(received)) continue;  // go on with the next
        const auto& message = std::get<VenderMsg>(received);
        console::out("LLLLLLLLLLLLLLOOOOOOOOOOOOOOOOOOCCCCCCCCC ____________ cccccccccccccccccccccccc___" +
                     vender_msg_kind_name(message.msg));
        if (message.msg.tag == VenderMsgKind::Tag::Start) {
            std::int64_t started = 0;
            {
                std::lock_guard lock(manager_lock_);
                auto activities = vender_activities_.write();
                started = now_nanoseconds();
                // The stamp taken here is passed to activity_expiry, which removes this activity
                // and no other.
                activities->push_back({started, message});
                console::out("VVVEEENNNDDDERRRR  " + std::to_string(activities->size()));
            }
            set_pause_for(true, message.dev_info);
            runtime_.spawn([](std::shared_ptr<DevManager> self, std::int64_t started) -> asio::awaitable<void> {
                co_await self->activity_expiry(started);
            }(shared_from_this(), started));
        } else if (message.msg.tag == VenderMsgKind::Tag::Stop) {
            std::size_t remaining = 0;
            {
                std::lock_guard lock(manager_lock_);
                auto activities = vender_activities_.write();
                // Every activity from that path is erased at once, and the pause is lifted only
                // when no activity from any device is left.
                std::erase_if(*activities, [&](const VenderActivity& a) { return a.msg.dev_info.path == message.dev_info.path; });
                remaining = activities->size();
            }
            if (remaining == 0) set_pause_for(false, message.dev_info);
        }
        console::out("HHHHHHHHHHHHHHHHHH");
    }
}

asio::awaitable<void> DevManager::activity_expiry(std::int64_t started) {
    co_await rt::sleep_for(5s);
    std::lock_guard lock(manager_lock_);
    // Only the activity list changes here; the pause set at Start is lifted only by a Stop that
    // leaves the list empty.
    std::erase_if(*vender_activities_.write(), [&](const VenderActivity& a) { return a.started == started; });
}

}  // namespace qv
