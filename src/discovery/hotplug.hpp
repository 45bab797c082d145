#pragma once

#include "discovery/support_table.hpp"
#include "discovery/usb_monitor.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <string_view>

namespace qv {

// A supported device came or went; which one is not said.
enum class UsbEvent { Add = 0, Remove = 1 };
constexpr std::string_view usb_event_name(UsbEvent event) { return event == UsbEvent::Add ? "Add" : "Remove"; }

inline constexpr std::size_t kUsbEventCapacity = 30;

// Starts watching on a thread of the blocking pool. Bursts of supported arrivals and
// removals closer than 500 ms collapse into one event, of the kind of the last one.
rt::BoundedQueue<UsbEvent>::Receiver start_hotplug_watcher(rt::Runtime& runtime, std::shared_ptr<UsbMonitor> monitor,
                                                           std::shared_ptr<const SupportTable> table);

}  // namespace qv
