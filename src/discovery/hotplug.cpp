/*
 * Runs the USB watch loop on the watcher's own thread. The loop subscribes to the monitor and
 * keeps only notices whose vid/pid pair the support table lists. It debounces those notices by
 * holding one pending event and a deadline kQuietFor after the latest one. receive returns an
 * empty notice once that deadline passes with nothing new, and the pending event is then
 * delivered. The destructor requests a stop and joins, so neither callback runs after destruction.
 */
#include "discovery/hotplug.hpp"

#include "runtime/console.hpp"
#include "runtime/thread_name.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

using namespace std::chrono_literals;

namespace qv {
namespace {

constexpr auto kQuietFor = 500ms;

void watch(UsbMonitor& monitor, const SupportTable& table, const std::function<void(UsbEvent)>& deliver,
           const std::function<void()>& ended, std::stop_token stop) {
    auto subscription = monitor.subscribe();
    if (!subscription) {
        console::err("usb detect: " + subscription.error().text);
        ended();
        return;
    }
    std::optional<UsbEvent> pending;
    std::optional<std::chrono::steady_clock::time_point> deliver_at;
    for (;;) {
        // Waits for a notice, for the deadline (an empty notice) or for a stop. A failed result
        // ends the loop.
        auto notice = (*subscription)->receive(stop, deliver_at);
        if (!notice) {
            if (!stop.stop_requested()) ended();
            return;
        }
        // deliver_at is only ever set together with pending, so an empty notice always finds an
        // event to deliver.
        if (!*notice) {  // quiet long enough
            deliver(*pending);
            pending.reset();
            deliver_at.reset();
            continue;
        }
        std::optional<UsbEvent> event;
        if (auto* attached = std::get_if<UsbAttached>(&**notice)) {
            const auto& devices = attached->devices;
            if (std::any_of(devices.begin(), devices.end(), [&](UsbId id) { return table.is_hotplug_candidate(id); }))
                event = UsbEvent::Add;
        } else if (auto* connected = std::get_if<UsbConnected>(&**notice)) {
            if (table.is_hotplug_candidate(connected->device)) event = UsbEvent::Add;
        } else if (auto* gone = std::get_if<UsbDisconnected>(&**notice)) {
            if (table.is_hotplug_candidate(gone->device)) event = UsbEvent::Remove;
        }
        if (!event) continue;  // an unsupported device neither delivers nor delays anything
        // A newer supported event replaces the pending one and pushes the deadline back. For
        // example, Add at 0 ms and Remove at 300 ms give a single Remove at 800 ms.
        pending = event;
        deliver_at = std::chrono::steady_clock::now() + kQuietFor;
    }
}

}  // namespace

HotplugWatcher::HotplugWatcher(std::shared_ptr<UsbMonitor> monitor, std::shared_ptr<const SupportTable> table,
                               std::function<void(UsbEvent)> deliver, std::function<void()> ended)
    : thread_([monitor = std::move(monitor), table = std::move(table), deliver = std::move(deliver),
               ended = std::move(ended)](std::stop_token stop) {
          rt::name_this_thread("qv-udev");
          watch(*monitor, *table, deliver, ended, stop);
      }) {}

HotplugWatcher::~HotplugWatcher() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace qv
