#include "discovery/usb_monitor.hpp"

#include <libudev.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qv {
namespace {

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
    if (product && std::sscanf(product, "%x/%x", &vid, &pid) == 2 && vid <= 0xFFFF && pid <= 0xFFFF)
        return UsbId{static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
    const char* vendor = udev_device_get_sysattr_value(device, "idVendor");
    const char* model = udev_device_get_sysattr_value(device, "idProduct");
    if (vendor && model && std::sscanf(vendor, "%x", &vid) == 1 && std::sscanf(model, "%x", &pid) == 1)
        return UsbId{static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
    return std::nullopt;
}

class UdevSubscription final : public UsbSubscription {
public:
    UdevSubscription(UdevPtr<udev> context, UdevPtr<udev_monitor> monitor, std::vector<UsbId> attached)
        : context_(std::move(context)), monitor_(std::move(monitor)), attached_(std::move(attached)) {}

    rt::Result<UsbNotice> receive(std::stop_token stop) override {
        if (!sent_initial_) {
            sent_initial_ = true;
            return UsbNotice{UsbAttached{attached_}};
        }
        pollfd waiting{udev_monitor_get_fd(monitor_.get()), POLLIN, 0};
        while (!stop.stop_requested()) {
            int ready = ::poll(&waiting, 1, 250);  // wakes now and then to see `stop`
            if (ready < 0 && errno != EINTR) return rt::Error{std::string("udev monitor: ") + std::strerror(errno)};
            if (ready <= 0) continue;
            UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
            if (!device) continue;
            auto id = usb_id_of(device.get());
            const char* action = udev_device_get_action(device.get());
            if (!id || !action) continue;
            if (std::strcmp(action, "add") == 0) return UsbNotice{UsbConnected{*id}};
            if (std::strcmp(action, "remove") == 0) return UsbNotice{UsbDisconnected{*id}};
        }
        return rt::Error{"stopped"};
    }

private:
    UdevPtr<udev> context_;
    UdevPtr<udev_monitor> monitor_;
    std::vector<UsbId> attached_;
    bool sent_initial_ = false;
};

class UdevFacility final : public UsbMonitor {
public:
    rt::Result<std::unique_ptr<UsbSubscription>> subscribe() override {
        UdevPtr<udev> context(udev_new());
        if (!context) return rt::Error{"udev unavailable"};
        // Monitor first, so that nothing falls between the list and the first event.
        UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
        if (!monitor) return rt::Error{"udev monitor unavailable"};
        if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0 ||
            udev_monitor_enable_receiving(monitor.get()) < 0)
            return rt::Error{"udev monitor cannot receive"};

        std::vector<UsbId> attached;
        UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
        if (!enumeration) return rt::Error{"udev enumeration unavailable"};
        udev_enumerate_add_match_subsystem(enumeration.get(), "usb");
        udev_enumerate_add_match_property(enumeration.get(), "DEVTYPE", "usb_device");
        udev_enumerate_scan_devices(enumeration.get());
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
            UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
            if (!device) continue;
            if (auto id = usb_id_of(device.get())) attached.push_back(*id);
        }
        return std::unique_ptr<UsbSubscription>(
            std::make_unique<UdevSubscription>(std::move(context), std::move(monitor), std::move(attached)));
    }
};

}  // namespace

std::shared_ptr<UsbMonitor> make_udev_monitor() { return std::make_shared<UdevFacility>(); }

}  // namespace qv
