#pragma once

#include "qv_hid_device/qv_device_info.hpp"
#include "runtime/result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

// One row of `support` or `boot`.
struct SupportDev {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t usage = 0;
    std::uint16_t usage_page = 0;
    std::int32_t interface_number = 0;
    std::optional<std::uint8_t> report_id;  // accepted and kept; no rule reads it
};

// One row of `vender`: the shape of a supported keyboard's vendor interface.
struct SupportVender {
    std::uint16_t usage = 0;
    std::uint16_t usage_page = 0;
    std::int32_t interface_number = 0;
};

struct SupportDevList {
    std::vector<SupportDev> support;  // opened as keyboards; also the known vid/pid pairs
    std::vector<SupportDev> boot;     // keyboards in boot mode
    std::vector<SupportVender> vender;
};

struct UsbId {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    bool operator==(const UsbId&) const = default;
};

// A missing or duplicate key, or a value that does not fit its field, fails the parse.
rt::Result<SupportDevList> parse_support_table(std::string_view toml_text);

// The built-in table, parsed once on first use.
std::string_view builtin_support_text();
const SupportDevList& support_config();

// `boot` rows then `support` rows: the vid/pid pairs the hot-plug watcher looks for.
const std::vector<UsbId>& hotplug_filter();
bool is_hotplug_candidate(std::uint16_t vid, std::uint16_t pid);

// The kinds (in the order Normal, Vender, PXRBoot, each at most once) under which an
// interface is to be registered.
std::vector<DevKind> classify(const SupportDevList& table, const HidInterface& interface);
std::vector<DevKind> classify(const HidInterface& interface);

}  // namespace qv
