/*
 * Classifies the first four bytes of a vendor input report into an event kind and names those
 * kinds for logs. It also renders raw bytes as a quoted byte string with escapes.
 */
#include "protocol/vendor_report.hpp"

namespace qv {

std::string vendor_event_name(const VendorEventKind& kind) {
    using Tag = VendorEventKind::Tag;
    switch (kind.tag) {
        case Tag::Start: return "Start";
        case Tag::Stop: return "Stop";
        case Tag::LightSwitch: return "LightSwitch";
        case Tag::ProfileSwitch: return "ProfileSwitch";
        case Tag::Reset: return "Reset";
        case Tag::SystemSwitch: return kind.system == SystemKind::Mac ? "SystemSwitch(Mac)" : "SystemSwitch(Win)";
        case Tag::Unknown: return "Unknown";
    }
    return "Unknown";
}

VendorEventKind classify_vendor_report(std::span<const std::uint8_t, 4> b) {
    using Tag = VendorEventKind::Tag;
    // The tests run in order and the first match wins. 05 0F and 05 0D are settled before the
    // light-switch range, and that range is tested before the profile byte, so 01 05 .. counts as
    // LightSwitch.
    if (b[0] == 0x05 && b[1] == 0x0F) {
        if (b[2] == 0x01 && b[3] == 0x00) return {Tag::Start};
        if (b[2] == 0x00 && b[3] == 0x00) return {Tag::Stop};
        return {Tag::Unknown};
    }
    if (b[0] == 0x05 && b[1] == 0x0D) return {b[2] == 0x00 && b[3] == 0x00 ? Tag::Reset : Tag::Unknown};
    if (b[1] >= 0x04 && b[1] <= 0x07) return {Tag::LightSwitch};
    if (b[0] == 0x01) return {Tag::ProfileSwitch};
    if (b[0] == 0x05 && b[1] == 0x03 && b[3] == 0x00)
        return {Tag::SystemSwitch, (b[2] & 0x02) ? SystemKind::Mac : SystemKind::Win};
    return {Tag::Unknown};
}

std::string render_byte_string(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "b\"";
    for (std::uint8_t byte : bytes) {
        switch (byte) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Printable ASCII stays as itself, and any other byte becomes \x with two
                // lowercase hex digits; for example, 41 00 FF renders as b"A\0\xff".
                if (byte >= 0x20 && byte < 0x7F) {
                    out.push_back(static_cast<char>(byte));
                } else {
                    out += "\\x";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0xF]);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace qv
