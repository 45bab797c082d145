#include "discovery/support_table.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace qv {
namespace {

template <class Int>
rt::Result<Int> required(const toml::table& row, std::string_view key, std::string_view list) {
    auto node = row.get(key);
    if (!node) return rt::Error{"missing key `" + std::string(key) + "` in a row of `" + std::string(list) + "`"};
    // Integers only: toml++'s converting value<>() casts any float, out of range too.
    auto value = node->value_exact<std::int64_t>();
    if (!value || *value < std::numeric_limits<Int>::min() || *value > std::numeric_limits<Int>::max())
        return rt::Error{"value of `" + std::string(key) + "` in `" + std::string(list) + "` does not fit its type"};
    return static_cast<Int>(*value);
}

const toml::array* rows_of(const toml::table& root, std::string_view list) {
    auto node = root.get(list);
    return node ? node->as_array() : nullptr;
}

rt::Result<std::vector<SupportRow>> parse_devs(const toml::table& root, std::string_view list) {
    auto rows = rows_of(root, list);
    if (!rows) return rt::Error{"missing list `" + std::string(list) + "`"};
    std::vector<SupportRow> out;
    for (const auto& node : *rows) {
        auto row = node.as_table();
        if (!row) return rt::Error{"a row of `" + std::string(list) + "` is not a table"};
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
        SupportRow dev{*vid, *pid, *usage, *usage_page, *interface_number, std::nullopt};
        if (row->contains("report_id")) {
            auto report_id = required<std::uint8_t>(*row, "report_id", list);
            if (!report_id) return report_id.error();
            dev.report_id = *report_id;
        }
        out.push_back(dev);
    }
    return out;
}

rt::Result<std::vector<VendorShape>> parse_vendor_shapes(const toml::table& root) {
    auto rows = rows_of(root, "vender");
    if (!rows) return rt::Error{"missing list `vender`"};
    std::vector<VendorShape> out;
    for (const auto& node : *rows) {
        auto row = node.as_table();
        if (!row) return rt::Error{"a row of `vender` is not a table"};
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

// -1 in a row names a device that is not one of several interfaces: hidapi on hidraw
// reports such a device's only interface as 0.
bool same_interface(std::int32_t row, const HidInterface& i) {
    return row == i.interface_number || (row == -1 && i.single_interface);
}

bool same_shape(const SupportRow& row, const HidInterface& i) {
    return row.vid == i.vid && row.pid == i.pid && row.usage == i.usage && row.usage_page == i.usage_page &&
           same_interface(row.interface_number, i);
}

std::string describe(const SupportRow& row) {
    char text[96];
    std::snprintf(text, sizeof text, "%04x:%04x usage %u/0x%04x interface %d", row.vid, row.pid, row.usage,
                  row.usage_page, row.interface_number);
    return text;
}

}  // namespace

rt::Result<SupportTable> parse_support_table(std::string_view toml_text) {
    // toml++ 3.3 reaches undefined behaviour on some characters outside ASCII (in its
    // whitespace test); the table needs none.
    if (std::ranges::any_of(toml_text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        return rt::Error{"a byte outside ASCII"};
    toml::table root;
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return rt::Error{std::string(e.description())};
    }
    auto support = parse_devs(root, "support");
    if (!support) return support.error();
    auto boot = parse_devs(root, "boot");
    if (!boot) return boot.error();
    auto vender = parse_vendor_shapes(root);
    if (!vender) return vender.error();
    return SupportTable{std::move(*support), std::move(*boot), std::move(*vender)};
}

const SupportTable& builtin_support_table() {
    static const SupportTable table = [] {
        auto parsed = parse_support_table(builtin_support_text());
        if (!parsed) throw std::logic_error("built-in support table: " + parsed.error().text);
        return std::move(*parsed);
    }();
    return table;
}

std::vector<UsbId> SupportTable::hotplug_filter() const {
    std::vector<UsbId> ids;
    for (const auto* list : {&boot, &support})
        for (const auto& row : *list) ids.push_back({row.vid, row.pid});
    return ids;
}

bool SupportTable::is_hotplug_candidate(UsbId id) const {
    const auto same = [&](const SupportRow& row) { return UsbId{row.vid, row.pid} == id; };
    return std::any_of(boot.begin(), boot.end(), same) || std::any_of(support.begin(), support.end(), same);
}

std::vector<InterfaceKind> SupportTable::classify(const HidInterface& interface) const {
    std::vector<InterfaceKind> kinds;
    if (std::any_of(support.begin(), support.end(), [&](const SupportRow& row) { return same_shape(row, interface); }))
        kinds.push_back(InterfaceKind::Keyboard);
    // A vendor interface belongs to a known keyboard (its pair is in `support`, with any
    // usage) and has one of the vendor shapes.
    const bool known = std::any_of(support.begin(), support.end(), [&](const SupportRow& row) {
        return row.vid == interface.vid && row.pid == interface.pid;
    });
    if (known && std::any_of(vendor.begin(), vendor.end(), [&](const VendorShape& shape) {
            return shape.usage == interface.usage && shape.usage_page == interface.usage_page &&
                   same_interface(shape.interface_number, interface);
        }))
        kinds.push_back(InterfaceKind::Vendor);
    if (std::any_of(boot.begin(), boot.end(), [&](const SupportRow& row) { return same_shape(row, interface); }))
        kinds.push_back(InterfaceKind::Boot);
    return kinds;
}

std::optional<std::string> SupportTable::fault() const {
    for (const auto& [name, list] : {std::pair{"support", &support}, std::pair{"boot", &boot}}) {
        for (auto row = list->begin(); row != list->end(); ++row) {
            if (row->vid == 0 || row->pid == 0) return std::string("a zero vendor or product id in `") + name + "`";
            if (row->interface_number < -1) return "interface number below -1: " + describe(*row);
            if (std::find(list->begin(), row, *row) != row) return std::string("twice in `") + name + "`: " + describe(*row);
        }
    }
    for (const auto& row : boot)
        for (const auto& keyboard : support)
            if (row.vid == keyboard.vid && row.pid == keyboard.pid)
                return "a keyboard and a keyboard in boot mode with one vid/pid pair: " + describe(row);
    for (auto shape = vendor.begin(); shape != vendor.end(); ++shape)
        if (std::find(vendor.begin(), shape, *shape) != shape) return std::string("a vendor shape twice");
    return std::nullopt;
}

}  // namespace qv
