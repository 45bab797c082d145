#include "devices/device_manager.hpp"

#include "contract/texts.hpp"
#include "runtime/console.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <future>

using namespace std::chrono_literals;

namespace qv {

// One plug of one interface, as the registry knows it.
struct DeviceManager::Plug {
    DeviceInfo info;
    std::shared_ptr<InterfaceOwner> owner;
    // Keyboards:
    std::optional<std::uint32_t> id;
    std::optional<FbState> state;
    bool is24 = false;
    bool mode_from_client = false;  // a client set its light mode: what the keyboard reports no longer counts
};

// Steps for the manager's thread from others: owners, the hot-plug watcher, the screen
// source, calls. Once the manager is going away, they are dropped.
class DeviceManager::Mailbox {
public:
    explicit Mailbox(rt::Loop& loop) : loop_(&loop) {}
    void post(std::function<void()> step) {
        std::lock_guard guard(lock_);
        if (loop_) loop_->post(std::move(step));
    }
    void close() {
        std::lock_guard guard(lock_);
        loop_ = nullptr;
    }

private:
    std::mutex lock_;  // guards loop_
    rt::Loop* loop_;
};

DeviceManager::DeviceManager(std::shared_ptr<HidAccess> hid, std::shared_ptr<UsbMonitor> usb,
                             std::shared_ptr<const SupportTable> table, LightSources light_sources)
    : hid_(std::move(hid)),
      usb_(std::move(usb)),
      table_(std::move(table)),
      light_modes_(std::move(light_sources), [this](std::function<void()> step) { post(std::move(step)); }) {
    mailbox_ = std::make_shared<Mailbox>(loop_);  // the loop is the last member made
}

DeviceManager::~DeviceManager() {
    mailbox_->close();
    std::promise<void> stopped;
    loop_.post([&] {
        watcher_.reset();
        for (auto& plug : opening_) plug->owner->retire();
        for (auto& plug : entries_) plug->owner->retire();
        stopped.set_value();
    });
    stopped.get_future().wait();
    // Owners end at once, but for one inside a transfer: the kernel gives up on it within 5 s.
    for (auto& owner : owners_) owner->wait_finished(6s);
}

void DeviceManager::post(std::function<void()> step) { mailbox_->post(std::move(step)); }

void DeviceManager::start() {
    post([this] {
        if (watcher_) return;
        auto mailbox = mailbox_;
        watcher_ = std::make_unique<HotplugWatcher>(
            usb_, table_,
            [this, mailbox](UsbEvent event) {
                mailbox->post([this, event] {
                    console::out(text::kHotplugEvent + std::string(usb_event_name(event)));
                    refresh();
                });
            },
            [this, mailbox] { mailbox->post([] { console::out(text::kDetectionOver); }); });
    });
}

void DeviceManager::stop() {
    std::promise<void> stopped;
    post([&] {
        watcher_.reset();
        for (auto& plug : opening_) plug->owner->retire();
        opening_.clear();
        while (!entries_.empty()) {
            auto plug = entries_.back();
            entries_.pop_back();
            update_directory();
            retire(plug);
            publish(DeviceListUpdate::Why::Remove);
        }
        count_plugs();
        stopped.set_value();
    });
    stopped.get_future().wait();
}

void DeviceManager::settle() {
    std::promise<void> done;
    loop_.post([&] { done.set_value(); });
    done.get_future().wait();
}

std::optional<Listed> DeviceManager::find(std::string_view path) const {
    std::shared_ptr<const std::vector<Listed>> directory;
    {
        std::lock_guard guard(directory_lock_);
        directory = directory_;
    }
    for (const auto& listed : *directory)
        if (listed.path == path) return listed;
    return std::nullopt;
}

void DeviceManager::apply_light_type(std::string path, LightType type, std::function<void()> done) {
    post([this, path = std::move(path), type, done = std::move(done)] {
        auto plug = registered_at(path);
        if (!plug) {
            console::out(std::string(text::kLightPathError) + "\"" + text::kPathNotFound + "\"");
        } else if (plug->info.dev_type == InterfaceKind::Keyboard) {  // light modes are for keyboards
            plug->mode_from_client = true;
            light_modes_.apply(plug->owner, type);
        }
        done();
    });
}

// Compares what is attached now with what is registered or being opened: one plug of a
// node is one interface, so a node that a later device took is another interface.
void DeviceManager::refresh() {
    console::out(text::kRefresh);
    const auto attached = hid_->enumerate([&](const HidInterface& i) { return table_->classify(i); });
    const auto is_attached = [&](const DeviceInfo& info) {
        return std::any_of(attached.begin(), attached.end(), [&](const DeviceInfo& a) { return a.same_plug(info); });
    };
    // Interfaces that vanished while being opened are never registered.
    std::erase_if(opening_, [&](const PlugPtr& plug) {
        if (is_attached(plug->info)) return false;
        plug->owner->retire();
        return true;
    });
    std::vector<PlugPtr> added;
    for (const auto& info : attached) {
        // One enumeration may list a node under two kinds, and both are opened; later
        // refreshes leave it to those openings, and to the first one registered.
        const bool known =
            std::any_of(entries_.begin(), entries_.end(), [&](const PlugPtr& p) { return p->info.same_plug(info); }) ||
            std::any_of(opening_.begin(), opening_.end(),
                        [&](const PlugPtr& p) { return p->info.same_plug(info) && p->info.dev_type == info.dev_type; });
        if (!known) added.push_back(std::make_shared<Plug>(Plug{info, nullptr, {}, {}, false, false}));
    }
    for (const auto& plug : added) {
        start_owner(plug);
        opening_.push_back(plug);
    }
    // One Remove per vanished interface.
    std::vector<PlugPtr> removed;
    std::erase_if(entries_, [&](const PlugPtr& plug) {
        if (is_attached(plug->info)) return false;
        removed.push_back(plug);
        return true;
    });
    if (!removed.empty()) update_directory();
    for (const auto& plug : removed) {
        retire(plug);
        publish(DeviceListUpdate::Why::Remove);
    }
    count_plugs();
    std::erase_if(owners_, [](const auto& owner) { return owner->wait_finished(0ms); });
}

void DeviceManager::start_owner(const PlugPtr& plug) {
    auto mailbox = mailbox_;
    std::weak_ptr<Plug> weak = plug;
    // Each event names its plug: one that was withdrawn or retired meanwhile is no news.
    const auto to_plug = [this, mailbox, weak](auto step) {
        return [this, mailbox, weak, step](auto value) {
            mailbox->post([this, weak, step, value = std::move(value)]() mutable {
                if (auto plug = weak.lock()) (this->*step)(plug, std::move(value));
            });
        };
    };
    OwnerEvents events;
    events.opened = to_plug(&DeviceManager::opened);
    events.status = to_plug(&DeviceManager::status_changed);
    events.failed = [this, mailbox, weak](std::string) {
        mailbox->post([this, weak] {
            if (auto plug = weak.lock()) failed(plug);
        });
    };
    events.vendor = [this, mailbox](VendorMessage message) {
        mailbox->post([this, message = std::move(message)] { vendor_message(message); });
    };
    plug->owner = InterfaceOwner::start(plug->info, hid_, std::move(events), frames_held_);
    owners_.push_back(plug->owner);
}

void DeviceManager::opened(const PlugPtr& plug, Opened opened) {
    const auto found = std::find(opening_.begin(), opening_.end(), plug);
    if (found == opening_.end()) return;  // withdrawn meanwhile
    opening_.erase(found);
    entries_.push_back(plug);
    count_plugs();
    if (plug->info.dev_type == InterfaceKind::Keyboard) {
        plug->id = opened.id;
        plug->is24 = opened.is24;
        // Before anyone hears of the keyboard: a keyboard in music mode is among the music
        // keyboards when its Add goes out.
        apply_reported(plug, opened.light_effect ? *opened.light_effect : rt::Result<Frame>(gone_error()));
    }
    update_directory();
    publish(DeviceListUpdate::Why::Add);
}

// The open failed or was given up: a later refresh that still lists it tries again.
void DeviceManager::failed(const PlugPtr& plug) {
    std::erase(opening_, plug);
    count_plugs();
}

// The keyboard's own light mode, as it reports it; Other when it cannot say.
void DeviceManager::apply_reported(const PlugPtr& plug, const rt::Result<Frame>& effect) {
    if (!effect) console::out(text::kLightQueryFailed + effect.error().text);
    light_modes_.apply(plug->owner, effect ? light_type_of(*effect) : LightType::other());
}

void DeviceManager::status_changed(const PlugPtr& plug, StatusChange change) {
    if (std::find(entries_.begin(), entries_.end(), plug) == entries_.end()) return;
    plug->state = change.state;
    if (change.id) plug->id = change.id;
    // A keyboard asleep at plug-in tells its mode when it wakes: it applies unless a
    // client chose one meanwhile.
    if (change.light_effect && !plug->mode_from_client) apply_reported(plug, *change.light_effect);
    publish(DeviceListUpdate::Why::Change);
}

// Every vendor message, one at a time in arrival order: to the streams, then the
// activities. A keyboard's pause is in effect before the line that announces it.
void DeviceManager::vendor_message(const VendorMessage& message) {
    for (const auto& listener : vendor_listeners_) listener(message);
    console::out(text::kVendorMessage + vendor_event_name(message.kind));
    using Tag = VendorEventKind::Tag;
    if (message.kind.tag == Tag::Start) {
        const auto started = activities_.start(message);
        update_frames_held();
        set_pause_for(true, message.info);
        console::out(text::kVendorActivities + std::to_string(activities_.count()));
        auto expiry = std::make_shared<asio::steady_timer>(loop_.context(), 5s);
        expiry->async_wait([this, expiry, started](std::error_code failed) {
            if (failed) return;
            activities_.expire(started);
            update_frames_held();
        });
    } else if (message.kind.tag == Tag::Stop) {
        // A keyboard's pause ends with the last activity of its own ids, whatever other
        // keyboards are doing.
        const bool own_ids_left = activities_.stop(message);
        update_frames_held();
        if (!own_ids_left) set_pause_for(false, message.info);
    }
    console::out(text::kVendorHandled);
}

void DeviceManager::set_pause_for(bool pause, const DeviceInfo& info) {
    for (const auto& plug : entries_)
        if (plug->info.dev_type != InterfaceKind::Vendor && same_ids(plug->info, info)) plug->owner->set_pause(pause);
}

void DeviceManager::update_frames_held() { frames_held_->store(activities_.active()); }

// Ends everything that served the interface: its owner (with its reads and waiting
// calls), its activities, its light modes. A transfer waiting for a pause to end would
// wait for ever: the owner's retirement ends that wait too.
void DeviceManager::retire(const PlugPtr& plug) {
    plug->owner->retire();
    activities_.forget(plug->info.path);
    update_frames_held();
    if (plug->info.dev_type == InterfaceKind::Keyboard) light_modes_.forget(plug->owner);
}

DeviceManager::PlugPtr DeviceManager::registered_at(std::string_view path) const {
    for (const auto& plug : entries_)
        if (plug->info.path == path) return plug;
    return nullptr;
}

void DeviceManager::update_directory() {
    auto directory = std::make_shared<std::vector<Listed>>();
    for (const auto& plug : entries_) directory->push_back({plug->info.path, plug->info.dev_type, plug->owner});
    std::lock_guard guard(directory_lock_);
    directory_ = std::move(directory);
}

void DeviceManager::publish(DeviceListUpdate::Why why) {
    DeviceListUpdate update{why, {}};
    for (const auto& plug : entries_)
        update.devices.push_back({plug->info.path, plug->info.dev_type, plug->id, plug->state, plug->is24});
    for (const auto& listener : devices_listeners_) listener(update);
}

}  // namespace qv
