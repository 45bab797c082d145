#pragma once

// The USB descriptors of a simulated keyboard: a full-speed device with one configuration
// and one HID interface per simulated interface, each with an interrupt IN endpoint
// (interface N has endpoint 0x81 + N) and a report descriptor of the reports it has,
// none with a report id. Pure: no I/O.

#include "firmware.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbip {

using Bytes = std::vector<std::uint8_t>;

struct InterfaceShape {
    sim::Reports reports = sim::Reports::Feature;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
};

struct DeviceShape {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t release = 0x0100;  // bcdDevice
    std::string product;
    std::string serial;
    std::vector<InterfaceShape> interfaces;  // by interface number
};

inline constexpr std::uint8_t kDeviceDescriptor = 1;
inline constexpr std::uint8_t kConfigurationDescriptor = 2;
inline constexpr std::uint8_t kStringDescriptor = 3;
inline constexpr std::uint8_t kHidDescriptor = 0x21;
inline constexpr std::uint8_t kReportDescriptor = 0x22;
// The size of the report each kind of interface sends on its interrupt endpoint.
std::uint16_t input_report_size(sim::Reports reports);
// How often the host polls an interface's interrupt endpoint, in ms (full speed: frames).
std::uint8_t poll_interval(sim::Reports reports);

Bytes device_descriptor(const DeviceShape& device);
Bytes configuration_descriptor(const DeviceShape& device);
Bytes report_descriptor(const InterfaceShape& interface);
Bytes hid_descriptor(const InterfaceShape& interface);
// String descriptor `index` (0: the languages), or nothing past the last.
std::optional<Bytes> string_descriptor(const DeviceShape& device, std::uint8_t index);
// The interface's class, subclass and protocol: HID, and the boot keyboard's for plain keyboards.
std::array<std::uint8_t, 3> interface_class(const InterfaceShape& interface);

}  // namespace usbip
