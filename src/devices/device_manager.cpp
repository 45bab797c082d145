#include "devices/device_manager.hpp"

#include "contract/texts.hpp"
#include "discovery/hotplug.hpp"
#include "runtime/console.hpp"

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;

namespace qv {
namespace {

// An interface that is listed but cannot be opened yet (its node not made, or the
// seat's access not granted yet) is tried again, for this long at most.
constexpr auto kOpenRetryFor = 10s;
constexpr auto kFirstRetryAfter = 100ms;
constexpr auto kLongestRetryGap = 2s;

template <class Member, class... Args>
asio::awaitable<void> keep_alive(std::shared_ptr<DeviceManager> self, Member member, Args... args) {
    co_await (self.get()->*member)(std::move(args)...);
}

}  // namespace

template <class... Params, class... Args>
void DeviceManager::spawn(asio::awaitable<void> (DeviceManager::*member)(Params...), Args&&... args) {
    runtime_.spawn(keep_alive(shared_from_this(), member, std::forward<Args>(args)...));
}

template <class... Params, class... Args>
void DeviceManager::spawn(rt::TaskGroup& group, asio::awaitable<void> (DeviceManager::*member)(Params...),
                          Args&&... args) {
    runtime_.spawn(group, keep_alive(shared_from_this(), member, std::forward<Args>(args)...));
}

DeviceManager::DeviceManager(rt::Runtime& runtime, std::shared_ptr<HidAccess> hid, std::shared_ptr<UsbMonitor> usb,
                             std::shared_ptr<const SupportTable> table, LightSources light_sources)
    : runtime_(runtime),
      hid_(std::move(hid)),
      usb_(std::move(usb)),
      table_(std::move(table)),
      activities_(std::make_shared<VendorActivities>(runtime, registry_)),
      light_modes_(std::make_shared<LightModes>(runtime, std::move(light_sources), activities_)) {
    on_vendor_message([activities = activities_](const VendorMessage& message) { activities->handle(message); });
}

void DeviceManager::on_vendor_message(VendorListener listener) { vendor_listeners_.push_back(std::move(listener)); }

void DeviceManager::start() { spawn(&DeviceManager::detect); }

void DeviceManager::publish_vendor_message(const VendorMessage& message) {
    for (const auto& listener : vendor_listeners_) listener(message);
}

asio::awaitable<void> DeviceManager::detect() {
    auto events = start_hotplug_watcher(runtime_, usb_, table_);
    while (auto event = co_await events.recv()) {
        console::out(text::kHotplugEvent + std::string(usb_event_name(*event)));
        spawn(&DeviceManager::refresh);
    }
    console::out(text::kDetectionOver);
}

asio::awaitable<void> DeviceManager::refresh() {
    console::out(text::kRefresh);
    auto attached = co_await runtime_.blocking([hid = hid_, table = table_] {
        return hid->enumerate([&](const HidInterface& i) { return table->classify(i); });
    });
    auto changes = registry_.reconcile(attached);
    for (auto& opening : changes.added) {
        switch (opening->info().dev_type) {
            case InterfaceKind::Keyboard: spawn(&DeviceManager::open_keyboard, opening); break;
            case InterfaceKind::Vendor: spawn(&DeviceManager::open_vendor, opening); break;
            case InterfaceKind::Boot: spawn(&DeviceManager::open_boot, opening); break;
        }
    }
    // One Remove per vanished interface, each after everything that served it is gone.
    for (auto& entry : changes.removed) {
        co_await retire(entry);
        auto published = registry_.publish(DevEvent{DevEvent::Kind::Remove, entry->info()});
        if (!published) console::out(text::kRemovePublishFailed + published.error().text);
    }
}

asio::awaitable<void> DeviceManager::retire(DeviceEntryPtr entry) {
    entry->retire();
    // A transfer waiting for a pause to end would wait for ever: let it fail on the gone device.
    entry->set_pause(false);
    activities_->forget(entry->path());
    co_await light_modes_->forget(entry);
}

// Gives up after kOpenRetryFor with one line (`report`), silently when the interface
// vanished meanwhile; either way the opening is abandoned.
asio::awaitable<std::unique_ptr<HidHandle>> DeviceManager::open_with_retry(const OpeningPtr& opening,
                                                                           void (*report)(const std::string&)) {
    const auto give_up_at = std::chrono::steady_clock::now() + kOpenRetryFor;
    auto gap = std::chrono::milliseconds(kFirstRetryAfter);
    for (;;) {
        auto opened = co_await runtime_.blocking([hid = hid_, info = opening->info()] { return hid->open(info); });
        if (opened) co_return std::move(*opened);
        if (opening->withdrawn() || std::chrono::steady_clock::now() + gap > give_up_at) {
            if (!opening->withdrawn()) report(opened.error().text);
            registry_.abandon(opening);
            co_return nullptr;
        }
        co_await rt::sleep_for(gap);
        gap = std::min(gap * 2, std::chrono::milliseconds(kLongestRetryGap));
    }
}

// The keyboard's own light mode, as it reports it; Other when it cannot say.
asio::awaitable<void> DeviceManager::apply_reported_light_mode(DeviceEntryPtr entry) {
    auto effect = co_await entry->keyboard()->get_led_param();
    if (!effect) console::out(text::kLightQueryFailed + effect.error().text);
    co_await light_modes_->apply(entry, effect ? light_type_of(*effect) : LightType::other());
}

asio::awaitable<void> DeviceManager::open_keyboard(OpeningPtr opening) {
    auto handle = co_await open_with_retry(
        opening, [](const std::string& why) { console::out(text::kOpenKeyboardFailed + why); });
    if (!handle) co_return;
    auto keyboard = std::make_shared<Keyboard>(runtime_, std::move(handle), opening->info());
    auto entry = std::make_shared<const DeviceEntry>(keyboard);
    auto id = co_await keyboard->get_id();
    auto receiver = co_await keyboard->is_24();
    const bool is24 = receiver && *receiver;  // a failed probe counts as wired
    if (id)
        console::out(text::kKeyboardId + std::to_string(*id));
    else
        console::out(text::kKeyboardIdFailed + id.error().text);
    // Before anyone hears of the keyboard: a keyboard in music mode is in the list of
    // music keyboards when its Add goes out.
    co_await apply_reported_light_mode(entry);

    rt::Result<void> published;
    if (!registry_.add(opening, entry, published)) {
        co_await retire(entry);  // unplugged while it was being opened
        co_return;
    }
    if (!published) console::out(text::kKeyboardPublishFailed + published.error().text);
    if (is24) spawn(entry->tasks(), &DeviceManager::poll_status, entry);
}

asio::awaitable<void> DeviceManager::open_vendor(OpeningPtr opening) {
    auto handle =
        co_await open_with_retry(opening, [](const std::string& why) { console::out(text::kOpenVendorFailed + why); });
    if (!handle) co_return;
    auto device = std::make_shared<VendorDevice>(std::move(handle), opening->info());
    auto entry = std::make_shared<const DeviceEntry>(device);
    rt::Result<void> published;
    if (!registry_.add(opening, entry, published)) co_return;
    if (!published) console::out(text::kVendorPublishFailed + published.error().text);
    start_vendor_reader(runtime_, device, [self = shared_from_this()](VendorMessage message) {
        self->publish_vendor_message(message);
        return true;
    });
}

asio::awaitable<void> DeviceManager::open_boot(OpeningPtr opening) {
    auto handle =
        co_await open_with_retry(opening, [](const std::string& why) { console::err("open boot err : " + why); });
    if (!handle) co_return;
    auto entry = std::make_shared<const DeviceEntry>(
        std::make_shared<BootKeyboard>(runtime_, std::move(handle), opening->info()));
    rt::Result<void> published;
    if (registry_.add(opening, entry, published) && !published)
        console::err("device list publication failed: " + published.error().text);
}

// A keyboard that was asleep when it was plugged has no id and no light mode yet: they
// are read when it comes online.
asio::awaitable<void> DeviceManager::read_identity(DeviceEntryPtr entry) {
    auto id = co_await entry->keyboard()->get_id();
    if (!id) co_return;
    console::out(text::kKeyboardId + std::to_string(*id));
    co_await apply_reported_light_mode(entry);
}

// Publishes Change when a receiver's battery level or link state changes; the first
// state that is not (0, offline) about 2 s after the keyboard was opened. Ends with the
// entry, or at the first failing query.
asio::awaitable<void> DeviceManager::poll_status(DeviceEntryPtr entry) {
    auto keyboard = entry->keyboard();
    std::uint8_t last_battery = 0;
    bool last_online = false;
    for (;;) {
        co_await rt::sleep_for(2s);
        auto state = co_await keyboard->get_battery_state();
        if (!state) co_return;
        if (!*state) continue;
        if ((*state)->battery == last_battery && (*state)->is_online == last_online) continue;
        const bool came_online = (*state)->is_online && !last_online;
        last_battery = (*state)->battery;
        last_online = (*state)->is_online;
        if (came_online && !keyboard->cached_id()) co_await read_identity(entry);
        auto published = registry_.publish(DevEvent{DevEvent::Kind::Change, entry->info()});
        if (!published) {
            console::err("device change publication failed: " + published.error().text);
            co_return;
        }
    }
}

}  // namespace qv
