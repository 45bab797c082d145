/*
 * Reports USB arrivals and departures through libudev. `subscribe` opens a netlink monitor
 * filtered to usb_device and hidraw events, then lists the attached USB devices and the hidraw
 * nodes, and hands both to a subscription. The subscription's first `receive` returns the attached
 * list. Later calls poll the monitor together with an eventfd that a stop request writes, and turn
 * each add or remove into a notice carrying the device's vid/pid. Hidraw nodes are remembered by
 * sys path, so a removal can still be mapped to its device.
 */
#include "discovery/usb_monitor.hpp"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace qv {
namespace {

// One deleter for all four libudev handle types, picked by overload, so each UdevPtr drops its
// reference when it goes out of scope.
struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

// PRODUCT=vid/pid/bcd (hex) is in every usb_device event, removals included.
std::optional<UsbId> usb_id_of(udev_device* device) {
    const char* product = udev_device_get_property_value(device, "PRODUCT");
    unsigned vid = 0, pid = 0;
    // E.g. PRODUCT "1234/abcd/100" gives vid 0x1234 and pid 0xabcd; values above 0xFFFF fail this
    // test, so the casts below never truncate them.
    if (product && std::sscanf(product, "%x/%x", &vid, &pid) == 2 && vid <= 0xFFFF && pid <= 0xFFFF)
        return UsbId{static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
    // Fallback when PRODUCT is absent or does not parse: the idVendor and idProduct attributes,
    // read as hex.
    const char* vendor = udev_device_get_sysattr_value(device, "idVendor");
    const char* model = udev_device_get_sysattr_value(device, "idProduct");
    if (vendor && model && std::sscanf(vendor, "%x", &vid) == 1 && std::sscanf(model, "%x", &pid) == 1)
        return UsbId{static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
    return std::nullopt;
}

// The USB device a hidraw node belongs to.
std::optional<UsbId> usb_id_of_node(udev_device* node) {
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");  // owned by `node`
    return usb ? usb_id_of(usb) : std::nullopt;
}

class UdevSubscription final : public UsbSubscription {
public:
    UdevSubscription(UdevPtr<udev> context, UdevPtr<udev_monitor> monitor, std::vector<UsbId> attached,
                     std::map<std::string, UsbId> nodes)
        : context_(std::move(context)),
          monitor_(std::move(monitor)),
          attached_(std::move(attached)),
          nodes_(std::move(nodes)) {}
    ~UdevSubscription() override {
        if (stopped_ >= 0) ::close(stopped_);
    }

    rt::Result<std::optional<UsbNotice>> receive(std::stop_token stop,
                                                 std::optional<std::chrono::steady_clock::time_point> until) override {
        // The snapshot taken in `subscribe` goes out once, ahead of every event.
        if (!sent_initial_) {
            sent_initial_ = true;
            return std::optional<UsbNotice>(UsbAttached{attached_});
        }
        // Sleeps until udev or `stop` says something, or `until`: no wake-ups while nothing happens.
        std::stop_callback wake(stop, [this] { (void)::eventfd_write(stopped_, 1); });
        // Slot 0 is the monitor socket, slot 1 the eventfd that the stop callback writes, so a
        // stop request ends the poll at once.
        pollfd waiting[2] = {{udev_monitor_get_fd(monitor_.get()), POLLIN, 0}, {stopped_, POLLIN, 0}};
        while (!stop.stop_requested()) {
            int timeout = -1;
            if (until) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
                // The deadline has passed: an empty optional means `until` came first. With ceil,
                // 0.3 ms left still polls for 1 ms instead of spinning at 0.
                if (left.count() <= 0) return std::optional<UsbNotice>();
                timeout = static_cast<int>(left.count());
            }
            const int ready = ::poll(waiting, 2, timeout);
            if (ready < 0 && errno != EINTR) return rt::Error{std::string("udev monitor: ") + std::strerror(errno)};
            // Timeouts, EINTR and eventfd wake-ups loop back to the stop and deadline checks; an
            // event that yields no notice is dropped and the wait goes on.
            if (ready <= 0 || !(waiting[0].revents & POLLIN)) continue;
            UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
            if (!device) continue;
            if (auto notice = notice_of(device.get())) return notice;
        }
        return rt::Error{"stopped"};
    }

private:
    // Events lacking an action, subsystem or path, actions other than add and remove, and devices
    // whose vid/pid cannot be found all give nothing.
    std::optional<UsbNotice> notice_of(udev_device* device) {
        const char* action = udev_device_get_action(device);
        const char* subsystem = udev_device_get_subsystem(device);
        const char* path = udev_device_get_syspath(device);
        if (!action || !subsystem || !path) return std::nullopt;
        const bool added = std::strcmp(action, "add") == 0, removed = std::strcmp(action, "remove") == 0;
        if (std::strcmp(subsystem, "hidraw") == 0) {
            // A removed node's parents are gone from sysfs: its device is the one noted when it came.
            std::optional<UsbId> id;
            // A node added again overwrites its entry.
            if (added && (id = usb_id_of_node(device))) nodes_[path] = *id;
            if (removed) {
                if (auto known = nodes_.find(path); known != nodes_.end()) {
                    id = known->second;
                    nodes_.erase(known);
                }
            }
            // Nothing for the removal of a node never seen added, or for an added node without a
            // USB parent.
            if (!id) return std::nullopt;
            return added ? UsbNotice{UsbConnected{*id}} : UsbNotice{UsbDisconnected{*id}};
        }
        // Any other event is a usb_device one, the only other kind the monitor's filter lets
        // through.
        auto id = usb_id_of(device);
        if (!id) return std::nullopt;
        if (added) return UsbNotice{UsbConnected{*id}};
        if (removed) return UsbNotice{UsbDisconnected{*id}};
        return std::nullopt;
    }

    UdevPtr<udev> context_;
    UdevPtr<udev_monitor> monitor_;
    std::vector<UsbId> attached_;
    std::map<std::string, UsbId> nodes_;  // hidraw node's sys path -> its USB device
    // One per subscription, closed in the destructor; nonblocking, so the stop callback's write
    // cannot block.
    int stopped_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool sent_initial_ = false;
};

class UdevFacility final : public UsbMonitor {
public:
    rt::Result<std::unique_ptr<UsbSubscription>> subscribe() override {
        UdevPtr<udev> context(udev_new());
        if (!context) return rt::Error{"udev unavailable"};
        // Monitor first, so that nothing falls between the lists and the first event.
        UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
        if (!monitor) return rt::Error{"udev monitor unavailable"};
        // Receiving is enabled before the scans below, so a device that arrives while they run can
        // be both listed and reported, but is not lost.
        if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0 ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor.get()) < 0)
            return rt::Error{"udev monitor cannot receive"};

        std::vector<UsbId> attached;
        std::map<std::string, UsbId> nodes;
        auto listed = each_device(context.get(), "usb", [&](udev_device* device) {
            if (auto id = usb_id_of(device)) attached.push_back(*id);
        });
        if (!listed) return listed.error();
        listed = each_device(context.get(), "hidraw", [&](udev_device* node) {
            // Nodes present now are mapped up front, so that their later removal can be reported.
            if (auto id = usb_id_of_node(node)) nodes[udev_device_get_syspath(node)] = *id;
        });
        if (!listed) return listed.error();
        return std::unique_ptr<UsbSubscription>(std::make_unique<UdevSubscription>(
            std::move(context), std::move(monitor), std::move(attached), std::move(nodes)));
    }

private:
    // Scans one subsystem and passes each device to `visit`; for "usb" only whole devices match,
    // not their interfaces. Entries that cannot be opened are skipped, and each device is released
    // after its visit, so `visit` must not keep the pointer.
    template <class Visit>
    static rt::Result<void> each_device(udev* context, const char* subsystem, Visit visit) {
        UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context));
        if (!enumeration) return rt::Error{"udev enumeration unavailable"};
        udev_enumerate_add_match_subsystem(enumeration.get(), subsystem);
        if (std::strcmp(subsystem, "usb") == 0)
            udev_enumerate_add_match_property(enumeration.get(), "DEVTYPE", "usb_device");
        udev_enumerate_scan_devices(enumeration.get());
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
            UdevPtr<udev_device> device(udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
            if (device) visit(device.get());
        }
        return {};
    }
};

}  // namespace

// Each `subscribe` on the facility opens its own udev context and monitor.
std::shared_ptr<UsbMonitor> make_udev_monitor() { return std::make_shared<UdevFacility>(); }

}  // namespace qv
