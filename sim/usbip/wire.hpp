#pragma once

// The USB/IP protocol as Linux speaks it (Documentation/usb/usbip_protocol.rst): the
// operations of the exporting side before an import (device list, import), then the URB
// commands and replies of an imported device. Every field is big-endian on the wire,
// except the control setup packet, which is USB's own (little-endian). Pure: no I/O.

#include "runtime/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace usbip {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kVersion = 0x0111;
inline constexpr std::uint16_t kRequestDeviceList = 0x8005;
inline constexpr std::uint16_t kReplyDeviceList = 0x0005;
inline constexpr std::uint16_t kRequestImport = 0x8003;
inline constexpr std::uint16_t kReplyImport = 0x0003;
inline constexpr std::size_t kOperationHeaderSize = 8;
inline constexpr std::size_t kBusIdSize = 32;
inline constexpr std::size_t kDeviceRecordSize = 312;
inline constexpr std::size_t kUrbHeaderSize = 48;
inline constexpr std::uint32_t kSpeedFull = 2;  // USB_SPEED_FULL

// What a reply's status says of a transfer (negative errno, as the kernel's URB status).
inline constexpr std::int32_t kStalled = -32;        // -EPIPE: the endpoint answered STALL
inline constexpr std::int32_t kUnlinked = -104;      // -ECONNRESET: the URB was unlinked
inline constexpr std::int32_t kProtocolError = -71;  // -EPROTO: no answer on the bus (a pulled cable)

struct OperationHeader {
    std::uint16_t version = kVersion;
    std::uint16_t code = 0;
    std::uint32_t status = 0;
};
OperationHeader read_operation(std::span<const std::uint8_t, kOperationHeaderSize> bytes);
void put_operation(Bytes& out, std::uint16_t code, std::uint32_t status);

// A bus id as the import request carries it (NUL-padded).
std::string read_bus_id(std::span<const std::uint8_t, kBusIdSize> bytes);
void put_bus_id(Bytes& out, const std::string& bus_id);

// A USB device as the device list and the import reply describe it.
struct DeviceRecord {
    std::string path;  // its sysfs path on the exporting side
    std::string bus_id;
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t speed = kSpeedFull;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t release = 0;  // bcdDevice
    std::uint8_t configuration = 1;
    struct Interface {
        std::uint8_t klass, subclass, protocol;
    };
    std::vector<Interface> interfaces;
};
// The 312 bytes of the record; the device list adds the interfaces (4 bytes each).
void put_device(Bytes& out, const DeviceRecord& record, bool with_interfaces);

// USB's control setup packet.
struct Setup {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    bool device_to_host() const { return request_type & 0x80; }
};

struct Submit {
    std::uint32_t seqnum = 0;
    std::uint32_t direction = 0;  // 0 out, 1 in
    std::uint32_t endpoint = 0;
    std::uint32_t length = 0;  // of the transfer buffer
    std::uint32_t interval = 0;
    std::int32_t packets = 0;  // isochronous packets; 0 (or -1) otherwise
    Setup setup;
};
struct Unlink {
    std::uint32_t seqnum = 0;
    std::uint32_t victim = 0;  // the seqnum of the URB to unlink
};
using Command = std::variant<Submit, Unlink>;

// One URB command's 48-byte header.
rt::Result<Command> read_command(std::span<const std::uint8_t, kUrbHeaderSize> bytes);
// A completed URB: its status, and for an IN transfer the data (for an OUT transfer,
// `length` is how many bytes went out).
Bytes reply_submit(std::uint32_t seqnum, std::int32_t status, std::span<const std::uint8_t> data, std::uint32_t length);
Bytes reply_unlink(std::uint32_t seqnum, std::int32_t status);

}  // namespace usbip
