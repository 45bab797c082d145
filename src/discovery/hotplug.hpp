#pragma once

#include "discovery/support_table.hpp"
#include "discovery/usb_monitor.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace qv {

// A supported device came or went; which one is not said.
enum class UsbEvent { Add = 0, Remove = 1 };
constexpr std::string_view usb_event_name(UsbEvent event) { return event == UsbEvent::Add ? "Add" : "Remove"; }

// Watches the USB enumeration on a thread of its own ("qv-udev"), which sleeps until the
// facility says something. Bursts of supported arrivals and removals closer than 500 ms
// collapse into one event, of the kind of the last one, handed to `deliver` on that
// thread. When the facility cannot start or stops, `ended` is called once; destroying the
// watcher stops it without a call.
class HotplugWatcher {
public:
    HotplugWatcher(std::shared_ptr<UsbMonitor> monitor, std::shared_ptr<const SupportTable> table,
                   std::function<void(UsbEvent)> deliver, std::function<void()> ended);
    ~HotplugWatcher();
    HotplugWatcher(const HotplugWatcher&) = delete;
    HotplugWatcher& operator=(const HotplugWatcher&) = delete;

private:
    std::jthread thread_;
};

}  // namespace qv
