#pragma once

#include <cstdint>
#include <string>

namespace qv {

// What an interface is opened as: a keyboard's vendor interface (input reports), its
// command interface (feature reports), or a keyboard in boot (firmware-update) mode.
enum class InterfaceKind : std::uint8_t { Vendor = 0, Keyboard = 1, Boot = 2 };

// One HID interface as the HID library enumerates it (the fields the service reads).
struct HidInterface {
    std::string raw_path;  // exactly as the library gave it
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::int32_t interface_number = -1;  // as the library reports it; -1: not part of a USB device
    // The USB device has no other interface. hidapi on hidraw reports such a device's
    // interface as 0, where other platforms' libraries report -1.
    bool single_interface = false;
    // Tells this plug of the interface from an earlier one at the same path (hidraw
    // nodes are reused): the kernel's device path, unique until reboot.
    std::string instance;
};

// The description of one opened or openable interface; a plain value. Two records with
// the same `path` describe the same node; with the same `instance` too, the same plug.
struct DeviceInfo {
    InterfaceKind dev_type = InterfaceKind::Keyboard;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t usage = 0;
    std::uint16_t usage_page = 0;
    std::int32_t interface_number = -1;
    std::uint16_t request_type = 0x0300;
    std::uint16_t value_type = 0;
    std::string path;
    std::string hid_raw_path;
    std::string instance;

    static DeviceInfo from(const HidInterface& entry, InterfaceKind kind) {
        return {kind,   entry.vid, entry.pid,      entry.usage,    entry.usage_page, entry.interface_number,
                0x0300, 0,         entry.raw_path, entry.raw_path, entry.instance};
    }
    bool same_plug(const DeviceInfo& other) const { return path == other.path && instance == other.instance; }
};

}  // namespace qv
