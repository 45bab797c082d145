#pragma once

#include "hid/device_info.hpp"
#include "keyboard/boot_keyboard.hpp"
#include "keyboard/keyboard.hpp"
#include "keyboard/vendor_device.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <variant>

namespace qv {

// What a registered interface is opened as.
using Device = std::variant<std::shared_ptr<Keyboard>, std::shared_ptr<BootKeyboard>, std::shared_ptr<VendorDevice>>;

// One registered interface, one plug of it: the opened device and the tasks that serve
// it (light senders, the status poll). Shared by the registry, calls in flight and
// tasks; the device and its handle live until the last reference goes, but the tasks
// end when the entry is retired, so that nothing of an unplugged keyboard ever reaches
// whatever is plugged in at its node next.
class DeviceEntry {
public:
    explicit DeviceEntry(Device device)
        : device_(std::move(device)), info_(std::visit([](const auto& d) { return d->info(); }, device_)) {}

    const Device& device() const { return device_; }
    const DeviceInfo& info() const { return info_; }
    const std::string& path() const { return info_.path; }

    // The keyboard, when this entry is one (light modes and status polls are theirs).
    std::shared_ptr<Keyboard> keyboard() const {
        auto* keyboard = std::get_if<std::shared_ptr<Keyboard>>(&device_);
        return keyboard ? *keyboard : nullptr;
    }
    void set_pause(bool pause) const {
        if (auto* keyboard = std::get_if<std::shared_ptr<Keyboard>>(&device_)) (*keyboard)->set_pause(pause);
        if (auto* boot = std::get_if<std::shared_ptr<BootKeyboard>>(&device_)) (*boot)->set_pause(pause);
    }

    rt::TaskGroup& tasks() const { return tasks_; }
    void retire() const { tasks_.close(); }
    bool retired() const { return tasks_.closed(); }

private:
    Device device_;
    DeviceInfo info_;
    mutable rt::TaskGroup tasks_;
};
using DeviceEntryPtr = std::shared_ptr<const DeviceEntry>;

}  // namespace qv
