/*
 * Encodes and decodes the USB/IP byte layouts without any I/O. The put helpers append big-endian
 * fields to a Bytes vector and never clear it, so callers build a message by appending pieces in
 * wire order. The read functions take fixed-size spans: read_operation and read_bus_id for the
 * operations before an import, and read_command to turn a 48-byte URB header into a Submit or an
 * Unlink. reply_submit and reply_unlink each build a complete 48-byte reply header, plus data for
 * an IN submit.
 */
#include "wire.hpp"

#include <algorithm>

namespace usbip {
namespace {

inline constexpr std::uint32_t kCommandSubmit = 1;
inline constexpr std::uint32_t kCommandUnlink = 2;
inline constexpr std::uint32_t kReplySubmit = 3;
inline constexpr std::uint32_t kReplyUnlink = 4;
inline constexpr std::size_t kPathSize = 256;

// Big-endian: bytes 00 00 01 02 at `at` read as 0x102. The caller keeps at + 3 inside the span.
std::uint32_t big32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}

// Little-endian, for the setup packet only: bytes 09 02 read as 0x0209.
std::uint16_t little16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void put8(Bytes& out, std::uint8_t value) { out.push_back(value); }
// High byte first, matching the big-endian wire; put32 builds on this as two halves.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}
void put_text(Bytes& out, const std::string& text, std::size_t size) {
    // Always writes exactly `size` bytes, truncating the text to size - 1 so at least one NUL
    // follows. For example, "1-3" with size 32 gives 3 characters and 29 zeros.
    const auto length = std::min(text.size(), size - 1);  // NUL-terminated
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    out.insert(out.end(), size - length, 0);
}

// The basic header of a reply: the command, its seqnum; devid, direction and endpoint are
// zero in replies.
void put_reply_header(Bytes& out, std::uint32_t command, std::uint32_t seqnum) {
    // Five 32-bit words, 20 bytes, which every reply header starts with.
    put32(out, command);
    put32(out, seqnum);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
}

}  // namespace

// Version in bytes 0-1, code in 2-3, status in 4-7, all big-endian.
OperationHeader read_operation(std::span<const std::uint8_t, kOperationHeaderSize> bytes) {
    return {static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]), static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]),
            big32(bytes, 4)};
}

void put_operation(Bytes& out, std::uint16_t code, std::uint32_t status) {
    put16(out, kVersion);
    put16(out, code);
    put32(out, status);
}

std::string read_bus_id(std::span<const std::uint8_t, kBusIdSize> bytes) {
    // Stops at the first NUL; a bus id filling all 32 bytes with no NUL is taken whole.
    const auto end = std::find(bytes.begin(), bytes.end(), 0);
    return std::string(bytes.begin(), end);
}

void put_bus_id(Bytes& out, const std::string& bus_id) { put_text(out, bus_id, kBusIdSize); }

// The fields add up to kDeviceRecordSize: 256 path + 32 bus id + 12 bus/device/speed + 6 ids and
// release + 6 single bytes = 312.
void put_device(Bytes& out, const DeviceRecord& record, bool with_interfaces) {
    put_text(out, record.path, kPathSize);
    put_bus_id(out, record.bus_id);
    put32(out, record.bus);
    put32(out, record.device);
    put32(out, record.speed);
    put16(out, record.vid);
    put16(out, record.pid);
    put16(out, record.release);
    put8(out, 0);  // class, subclass, protocol: the interfaces tell
    put8(out, 0);
    put8(out, 0);
    put8(out, record.configuration);
    put8(out, 1);  // configurations
    // The interface count is kept to 8 bits, and the import reply sends it without the interfaces
    // that follow in the device list.
    put8(out, static_cast<std::uint8_t>(record.interfaces.size()));
    if (!with_interfaces) return;
    for (const auto& interface : record.interfaces) {
        put8(out, interface.klass);
        put8(out, interface.subclass);
        put8(out, interface.protocol);
        // Each interface entry ends in one zero padding byte, making 4 bytes.
        put8(out, 0);
    }
}

// Submit fields sit at fixed offsets in the 48 bytes; bytes 8-11, 20-23 and 28-31 are not read for
// a submit.
rt::Result<Command> read_command(std::span<const std::uint8_t, kUrbHeaderSize> bytes) {
    const auto command = big32(bytes, 0);
    if (command == kCommandSubmit) {
        Submit submit;
        submit.seqnum = big32(bytes, 4);
        submit.direction = big32(bytes, 12);
        submit.endpoint = big32(bytes, 16);
        submit.length = big32(bytes, 24);
        submit.packets = static_cast<std::int32_t>(big32(bytes, 32));
        submit.interval = big32(bytes, 36);
        // The 8-byte setup packet at offset 40: type and request bytes, then value, index and
        // length as little-endian words.
        submit.setup = {bytes[40], bytes[41], little16(bytes, 42), little16(bytes, 44), little16(bytes, 46)};
        return Command(submit);
    }
    // An unlink carries its own seqnum at offset 4 and the victim's seqnum at offset 20.
    if (command == kCommandUnlink) return Command(Unlink{big32(bytes, 4), big32(bytes, 20)});
    // Any other code, including the reply codes, is rejected.
    return rt::Error{"unknown USB/IP command " + std::to_string(command)};
}

Bytes reply_submit(std::uint32_t seqnum, std::int32_t status, std::span<const std::uint8_t> data,
                   std::uint32_t length) {
    Bytes out;
    out.reserve(kUrbHeaderSize + data.size());
    put_reply_header(out, kReplySubmit, seqnum);
    put32(out, static_cast<std::uint32_t>(status));
    // The data size when data is given, otherwise `length`, as for an OUT transfer.
    put32(out, data.empty() ? length : static_cast<std::uint32_t>(data.size()));  // actual length
    put32(out, 0);                                                                // start frame
    put32(out, 0);                                                                // isochronous packets
    put32(out, 0);                                                                // error count
    // Pads to 48 bytes: 20 header + 20 status, length, frame, packets, errors + 8.
    out.insert(out.end(), 8, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes reply_unlink(std::uint32_t seqnum, std::int32_t status) {
    Bytes out;
    out.reserve(kUrbHeaderSize);
    put_reply_header(out, kReplyUnlink, seqnum);
    put32(out, static_cast<std::uint32_t>(status));
    // 20 header + 4 status + 24 zeros = 48.
    out.insert(out.end(), 24, 0);
    return out;
}

}  // namespace usbip
