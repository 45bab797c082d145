/*
 * Builds the byte images of a simulated device's USB descriptors from a DeviceShape: the device,
 * configuration, HID, report and string descriptors. The configuration descriptor nests, for each
 * interface in order, its interface, HID and endpoint descriptors. Multi-byte fields go out
 * little-endian through `put16`. The HID descriptor's length field is measured from the report
 * descriptor actually built, so the two always agree.
 */
#include "descriptors.hpp"

namespace usbip {
namespace {

constexpr std::uint8_t kHidClass = 3;

// Low byte first: 0x0200 goes out as 00 02.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Usage Page (short item of 1 or 2 bytes), Usage, Collection (Application).
void open_collection(Bytes& out, std::uint16_t page, std::uint16_t usage) {
    // A page up to 0xFF fits the one-byte item; a larger one, such as page 0xFF60, takes prefix
    // 0x06 and two bytes, 06 60 FF.
    if (page <= 0xFF) {
        out.insert(out.end(), {0x05, static_cast<std::uint8_t>(page)});
    } else {
        out.push_back(0x06);
        put16(out, page);
    }
    out.insert(out.end(), {0x09, static_cast<std::uint8_t>(usage), 0xA1, 0x01});
}

// A boot keyboard's report descriptor (HID 1.11, appendix B.1): modifiers, a reserved
// byte and six key codes in; five LEDs out.
const Bytes kKeys = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
                     0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
                     0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
                     0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

}  // namespace

// Boot keyboards send 8-byte reports; every other kind sends 64, the size report_descriptor
// declares for them.
std::uint16_t input_report_size(sim::Reports reports) { return reports == sim::Reports::Keys ? 8 : 64; }

// Input interfaces are polled every 1 ms, the others every 10.
std::uint8_t poll_interval(sim::Reports reports) { return reports == sim::Reports::Input ? 1 : 10; }

Bytes device_descriptor(const DeviceShape& device) {
    Bytes out = {18, kDeviceDescriptor};
    put16(out, 0x0200);                    // USB 2.0
    out.insert(out.end(), {0, 0, 0, 64});  // class per interface; 64-byte control endpoint
    put16(out, device.vid);
    put16(out, device.pid);
    put16(out, device.release);
    out.insert(out.end(), {1, 2, 3, 1});  // manufacturer, product, serial strings; one configuration
    return out;
}

Bytes configuration_descriptor(const DeviceShape& device) {
    Bytes body;
    // Interface numbers are positions in `device.interfaces`, so interface 0 gets endpoint 0x81
    // and interface 2 gets 0x83.
    for (std::size_t number = 0; number < device.interfaces.size(); ++number) {
        const auto& interface = device.interfaces[number];
        const auto [klass, subclass, protocol] = interface_class(interface);
        // Interface descriptor: alternate setting 0, one endpoint, no string.
        body.insert(body.end(), {9, 4, static_cast<std::uint8_t>(number), 0, 1, klass, subclass, protocol, 0});
        const auto hid = hid_descriptor(interface);
        body.insert(body.end(), hid.begin(), hid.end());
        body.insert(body.end(), {7, 5, static_cast<std::uint8_t>(0x81 + number), 3});  // interrupt IN
        put16(body, input_report_size(interface.reports));
        body.push_back(poll_interval(interface.reports));
    }
    Bytes out = {9, kConfigurationDescriptor};
    // wTotalLength counts this 9-byte header and everything nested: one interface gives 9 + 9 + 9
    // + 7 = 34.
    put16(out, static_cast<std::uint16_t>(9 + body.size()));
    // One configuration (value 1), bus-powered with remote wake-up, 100 mA.
    out.insert(out.end(), {static_cast<std::uint8_t>(device.interfaces.size()), 1, 0, 0xA0, 50});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes report_descriptor(const InterfaceShape& interface) {
    if (interface.reports == sim::Reports::Keys) return kKeys;
    Bytes out;
    open_collection(out, interface.usage_page, interface.usage);
    // 64 bytes of 0..255, of a vendor usage, as one feature or input report.
    out.insert(out.end(), {0x06, 0x00, 0xFF, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40});
    // 0x81 makes the 64 bytes an Input item and 0xB1 a Feature item, both with flags 0x02.
    out.insert(out.end(), {static_cast<std::uint8_t>(interface.reports == sim::Reports::Input ? 0x81 : 0xB1), 0x02});
    out.push_back(0xC0);
    return out;
}

Bytes hid_descriptor(const InterfaceShape& interface) {
    Bytes out = {9, kHidDescriptor};
    put16(out, 0x0111);                                // HID 1.11
    out.insert(out.end(), {0, 1, kReportDescriptor});  // no country; one report descriptor
    // The report descriptor is built only to measure it; a host reads this length before asking
    // for it.
    put16(out, static_cast<std::uint16_t>(report_descriptor(interface).size()));
    return out;
}

std::optional<Bytes> string_descriptor(const DeviceShape& device, std::uint8_t index) {
    // Index 0 is the list of languages, not a string.
    if (index == 0) return Bytes{4, kStringDescriptor, 0x09, 0x04};  // English (United States)
    std::string text;
    switch (index) {
        case 1: text = "qv simulated keyboards"; break;
        case 2: text = device.product; break;
        case 3: text = device.serial; break;
        default: return std::nullopt;
    }
    // At most 126 characters, so the length byte 2 + 2 × 126 = 254 still fits in one byte.
    text.resize(std::min<std::size_t>(text.size(), 126));
    Bytes out = {static_cast<std::uint8_t>(2 + 2 * text.size()), kStringDescriptor};
    // Each byte of the text becomes one 16-bit unit whose high byte is zero.
    for (char c : text) put16(out, static_cast<std::uint8_t>(c));  // ASCII as UTF-16LE
    return out;
}

std::array<std::uint8_t, 3> interface_class(const InterfaceShape& interface) {
    if (interface.reports == sim::Reports::Keys) return {kHidClass, 1, 1};  // boot interface, keyboard
    return {kHidClass, 0, 0};
}

}  // namespace usbip
