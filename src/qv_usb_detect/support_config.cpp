/*
 * Parses the built-in TOML table of supported interfaces into three lists: support, boot and
 * vender. The parsed table is cached for the process, and the program aborts if the table cannot
 * be parsed. The hot-plug filter is the vid/pid pairs of the boot and support rows. classify
 * decides which kinds an enumerated HID interface is opened as, by matching it against the lists.
 */
#include "qv_usb_detect/support_config.hpp"

#include "runtime/console.hpp"

#include <toml++/toml.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace qv {
namespace {

template <class Int>
rt::Result<Int> required(const toml::table& row, std::string_view key, std::string_view list) {
    auto node = row.get(key);
    if (!node) return rt::Error{"missing key `" + std::string(key) + "` in a row of `" + std::string(list) + "`"};
    // Every key is read as a 64-bit integer, then range-checked against the target type. For
    // example, a vid of 70000 exceeds 65535 and is rejected.
    auto value = node->value<std::int64_t>();
    if (!value || *value < std::numeric_limits<Int>::min() || *value > std::numeric_limits<Int>::max())
        return rt::Error{"value of `" + std::string(key) + "` in `" + std::string(list) + "` does not fit its type"};
    return static_cast<Int>(*value);
}

const toml::array* rows_of(const toml::table& root, std::string_view list) {
    auto node = root.get(list);
    // Yields null both when the key is missing and when it is not an array; the callers report
    // both as a missing list.
    return node ? node->as_array() : nullptr;
}

rt::Result<std::vector<SupportDev>> parse_devs(const toml::table& root, std::string_view list) {
    auto rows = rows_of(root, list);
    if (!rows) return rt::Error{"missing list `" + std::string(list) + "`"};
    std::vector<SupportDev> out;
    for (const auto& node : *rows) {
        auto row = node.as_table();
        if (!row) return rt::Error{"a row of `" + std::string(list) + "` is not a table"};
        // All five keys are read before any is checked, so the error returned is the first failing
        // one in the order vid, pid, usage, usage_page, interface_number.
        auto vid = required<std::uint16_t>(*row, "vid", list);
        auto pid = required<std::uint16_t>(*row, "pid", list);
        auto usage = required<std::uint16_t>(*row, "usage", list);
        auto usage_page = required<std::uint16_t>(*row, "usage_page", list);
        auto interface_number = required<std::int32_t>(*row, "interface_number", list);
        if (!vid) return vid.error();
        if (!pid) return pid.error();
        if (!usage) return usage.error();
        if (!usage_page) return usage_page.error();
        if (!interface_number) return interface_number.error();
        SupportDev dev{*vid, *pid, *usage, *usage_page, *interface_number, std::nullopt};
        // report_id is optional, but when present it must fit in 0..255.
        if (row->contains("report_id")) {
            auto report_id = required<std::uint8_t>(*row, "report_id", list);
            if (!report_id) return report_id.error();
            dev.report_id = *report_id;
        }
        out.push_back(dev);
    }
    return out;
}

rt::Result<std::vector<SupportVender>> parse_venders(const toml::table& root) {
    auto rows = rows_of(root, "vender");
    if (!rows) return rt::Error{"missing list `vender`"};
    std::vector<SupportVender> out;
    for (const auto& node : *rows) {
        auto row = node.as_table();
        if (!row) return rt::Error{"a row of `vender` is not a table"};
        // Vendor rows carry no vid or pid; classify ties them to a keyboard through the support
        // list instead.
        auto usage = required<std::uint16_t>(*row, "usage", "vender");
        auto usage_page = required<std::uint16_t>(*row, "usage_page", "vender");
        auto interface_number = required<std::int32_t>(*row, "interface_number", "vender");
        if (!usage) return usage.error();
        if (!usage_page) return usage_page.error();
        if (!interface_number) return interface_number.error();
        out.push_back({*usage, *usage_page, *interface_number});
    }
    return out;
}

// report_id takes no part in matching.
bool same_shape(const SupportDev& row, const HidInterface& i) {
    return row.vid == i.vid && row.pid == i.pid && row.usage == i.usage && row.usage_page == i.usage_page &&
           row.interface_number == i.interface_number;
}

}  // namespace

rt::Result<SupportDevList> parse_support_table(std::string_view toml_text) {
    toml::table root;
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return rt::Error{std::string(e.description())};
    }
    // Lists are parsed in the order support, boot, vender, and the first error found is returned.
    auto support = parse_devs(root, "support");
    if (!support) return support.error();
    auto boot = parse_devs(root, "boot");
    if (!boot) return boot.error();
    auto vender = parse_venders(root);
    if (!vender) return vender.error();
    return SupportDevList{std::move(*support), std::move(*boot), std::move(*vender)};
}

const SupportDevList& support_config() {
    // Parsed once, thread-safely, on first use; every later call returns the same table.
    static const SupportDevList table = [] {
        auto parsed = parse_support_table(builtin_support_text());
        if (!parsed) {
            // Without its table discovery cannot work at all.
            console::err("support table: " + parsed.error().text);
            std::abort();
        }
        return std::move(*parsed);
    }();
    return table;
}

const std::vector<UsbId>& hotplug_filter() {
    static const std::vector<UsbId> filter = [] {
        std::vector<UsbId> ids;
        // Boot rows come first, then support rows. Duplicate pairs are kept, which the linear scan
        // in is_hotplug_candidate tolerates.
        for (const auto* list : {&support_config().boot, &support_config().support})
            for (const auto& row : *list) ids.push_back({row.vid, row.pid});
        return ids;
    }();
    return filter;
}

bool is_hotplug_candidate(std::uint16_t vid, std::uint16_t pid) {
    for (const auto& id : hotplug_filter())
        if (id == UsbId{vid, pid}) return true;
    return false;
}

// Each list adds at most one kind, so the result holds 0 to 3 kinds, always in the order Normal,
// Vender, PXRBoot. An empty result means the interface is unsupported.
std::vector<DevKind> classify(const SupportDevList& table, const HidInterface& interface) {
    std::vector<DevKind> kinds;
    for (const auto& row : table.support) {
        if (same_shape(row, interface)) {
            kinds.push_back(DevKind::Normal);
            break;
        }
    }
    for (const auto& vender : table.vender) {
        const SupportDev* keyboard = nullptr;
        // A vendor match needs the interface's vid/pid to appear in some support row, and its
        // usage, usage_page and interface_number to equal a vender row. For example, a supported
        // keyboard's interface with a vender row's usage yields Vender alone. The same usage on an
        // unlisted vid/pid yields nothing.
        for (const auto& row : table.support) {
            if (row.vid == interface.vid && row.pid == interface.pid) {
                keyboard = &row;
                break;
            }
        }
        if (!keyboard) continue;
        if (vender.usage == interface.usage && vender.usage_page == interface.usage_page &&
            vender.interface_number == interface.interface_number) {
            kinds.push_back(DevKind::Vender);
            break;
        }
    }
    for (const auto& row : table.boot) {
        if (same_shape(row, interface)) {
            kinds.push_back(DevKind::PXRBoot);
            break;
        }
    }
    return kinds;
}

std::vector<DevKind> classify(const HidInterface& interface) { return classify(support_config(), interface); }

}  // namespace qv
