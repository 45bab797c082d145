#pragma once

// What a keyboard reports on its vendor interface: the kind of event, told by the first
// four bytes of the input report. Pure: no I/O.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qv {

enum class SystemKind { Mac, Win };

struct VendorEventKind {
    enum class Tag { Start, Stop, LightSwitch, ProfileSwitch, Reset, SystemSwitch, Unknown };
    Tag tag = Tag::Unknown;
    SystemKind system = SystemKind::Win;  // SystemSwitch only
    bool operator==(const VendorEventKind&) const = default;
};

// "Start", "Stop", "LightSwitch", "ProfileSwitch", "Reset", "SystemSwitch(Win)",
// "SystemSwitch(Mac)", "Unknown".
std::string vendor_event_name(const VendorEventKind& kind);

// Never fails: a report that matches no rule is Unknown.
VendorEventKind classify_vendor_report(std::span<const std::uint8_t, 4> head);

// b"..." with printable ASCII as itself, \0 \t \n \r \" \\ escaped, everything else \xNN.
std::string render_byte_string(std::span<const std::uint8_t> bytes);

}  // namespace qv
