#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// What an interface is opened as.
enum class DevKind : std::uint8_t { Vender = 0, Normal = 1, PXRBoot = 2 };

constexpr std::string_view dev_kind_name(DevKind kind) {
    switch (kind) {
        case DevKind::Vender: return "Vender";
        case DevKind::Normal: return "Normal";
        case DevKind::PXRBoot: return "PXRBoot";
    }
    return "?";
}

// One HID interface as the HID library enumerates it (the fields the service reads).
struct HidInterface {
    std::string raw_path;  // exactly as the library gave it
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::int32_t interface_number = -1;  // -1: not an interface of a composite device
};

// The description of one opened or openable interface; a plain value. Two records with
// the same `path` describe the same interface.
struct QVDeviceInfo {
    DevKind dev_type = DevKind::Normal;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t usage = 0;
    std::uint16_t usage_page = 0;
    std::int32_t interface_number = -1;
    std::uint16_t request_type = 0x0300;
    std::uint16_t value_type = 0;
    std::string path;
    std::string hid_raw_path;

    static QVDeviceInfo from(const HidInterface& entry, DevKind kind) {
        return {kind, entry.vid, entry.pid, entry.usage, entry.usage_page, entry.interface_number, 0x0300, 0,
                entry.raw_path, entry.raw_path};
    }
};

}  // namespace qv
