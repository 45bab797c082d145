#include "discovery/hotplug.hpp"

#include "runtime/console.hpp"

#include <algorithm>

#include <mutex>

using namespace std::chrono_literals;

namespace qv {
namespace {

using EventSender = rt::BoundedQueue<UsbEvent>::Sender;

// The most recently scheduled delivery; a newer notice aborts it and takes its place.
class Debounce {
public:
    Debounce(rt::Runtime& runtime, EventSender sender) : runtime_(runtime), sender_(std::move(sender)) {}

    void notify(UsbEvent kind) {
        std::lock_guard guard(lock_);
        pending_.abort();
        pending_ = runtime_.spawn(deliver(sender_, kind));
    }

private:
    static asio::awaitable<void> deliver(EventSender sender, UsbEvent kind) {
        co_await rt::sleep_for(500ms);
        auto sent = co_await sender.send(kind);
        if (!sent) console::err("usb event delivery failed: " + sent.error().text);
    }

    rt::Runtime& runtime_;
    EventSender sender_;
    std::mutex lock_;  // guards pending_
    rt::TaskHandle pending_;
};

void watch(rt::Runtime& runtime, UsbMonitor& monitor, const SupportTable& table, EventSender sender,
           std::stop_token stop) {
    auto subscription = monitor.subscribe();
    if (!subscription) {
        console::err("usb detect: " + subscription.error().text);
        return;
    }
    Debounce debounce(runtime, std::move(sender));
    for (;;) {
        auto notice = (*subscription)->receive(stop);
        if (!notice) return;  // the facility stopped; pending deliveries still finish
        if (auto* attached = std::get_if<UsbAttached>(&*notice)) {
            const auto& devices = attached->devices;
            if (std::any_of(devices.begin(), devices.end(), [&](UsbId id) { return table.is_hotplug_candidate(id); }))
                debounce.notify(UsbEvent::Add);
        } else if (auto* connected = std::get_if<UsbConnected>(&*notice)) {
            if (table.is_hotplug_candidate(connected->device)) debounce.notify(UsbEvent::Add);
        } else if (auto* gone = std::get_if<UsbDisconnected>(&*notice)) {
            if (table.is_hotplug_candidate(gone->device)) debounce.notify(UsbEvent::Remove);
        }
    }
}

}  // namespace

rt::BoundedQueue<UsbEvent>::Receiver start_hotplug_watcher(rt::Runtime& runtime, std::shared_ptr<UsbMonitor> monitor,
                                                           std::shared_ptr<const SupportTable> table) {
    auto [sender, receiver] = rt::BoundedQueue<UsbEvent>::make(kUsbEventCapacity);
    runtime.spawn_blocking([&runtime, monitor = std::move(monitor), table = std::move(table),
                            sender = std::move(sender)](std::stop_token stop) mutable {
        watch(runtime, *monitor, *table, std::move(sender), stop);
    });
    return std::move(receiver);
}

}  // namespace qv
