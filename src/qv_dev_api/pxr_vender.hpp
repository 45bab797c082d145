#pragma once

#include "qv_hid_device/qv_device_info.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

enum class SystemKind { Mac, Win };

// An event that a keyboard reports on its vendor interface.
struct VenderMsgKind {
    enum class Tag { Start, Stop, LightSwitch, ProfileSwitch, Reset, SystemSwitch, Unknown };
    Tag tag = Tag::Unknown;
    SystemKind system = SystemKind::Win;  // SystemSwitch only
    bool operator==(const VenderMsgKind&) const = default;
};
std::string vender_msg_kind_name(const VenderMsgKind& kind);

struct VenderMsg {
    QVDeviceInfo dev_info;
    VenderMsgKind msg;
    std::array<std::uint8_t, 4> raw{};
};

VenderMsgKind classify_vender_report(std::span<const std::uint8_t, 4> head);
VenderMsg make_vender_msg(const QVDeviceInfo& info, std::span<const std::uint8_t> report);

// b"..." with printable ASCII as itself, \0 \t \n \r \" \\ escaped, everything else \xNN.
std::string render_byte_string(std::span<const std::uint8_t> bytes);

}  // namespace qv
